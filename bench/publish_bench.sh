#!/usr/bin/env bash
# Publish throughput: `QuorvelleRelease publish` of a fresh release (every object new) against
# `aws s3 cp --recursive` of the same release folder, both to the same Swift store on loopback
# started by scripts/object-store. Prints both times, MiB/s and the ratio publish / aws (below 1:
# publish is faster). publish also reads every object back and checks it, which aws does not.
#
# usage: bench/publish_bench.sh [BUILD_DIR]
# Environment: FILES (default 300), LARGE_MIB (default 64: two files of that size, sent in parts),
# ROUNDS (default 3; the median is reported).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
release="$build/cli/QuorvelleRelease"
updater="$build/cli/QuorvelleUpdater"
aws=/usr/bin/aws
files=${FILES:-300}
large_mib=${LARGE_MIB:-64}
rounds=${ROUNDS:-3}
for tool in "$release" "$updater" "$aws"; do
  [ -x "$tool" ] || { echo "publish_bench: missing $tool (build it; awscli comes from scripts/setup)" >&2; exit 1; }
done

work=$(mktemp -d /var/tmp/quorvelle-publish-bench-XXXXXX)
trap '"$here/scripts/object-store" stop "$work/store" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
eval "$("$here/scripts/object-store" start "$work/store" | sed 's/^/store_/')"
export AWS_ACCESS_KEY_ID=$store_access_key AWS_SECRET_ACCESS_KEY=$store_secret_key AWS_DEFAULT_REGION=$store_region
export AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null

# A bundle of many small and mid-sized files and two large ones, as an app's resources are.
app="$work/Quorvelle.app"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources"
printf '#!/bin/sh\necho bench\n' >"$app/Contents/MacOS/Quorvelle"
chmod 755 "$app/Contents/MacOS/Quorvelle"
cat >"$app/Contents/Info.plist" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.quorvelle.mac</string><key>CFBundleShortVersionString</key><string>1.0</string></dict></plist>
EOF
for i in $(seq 1 "$files"); do
  head -c $(( (i * 7919) % 400000 + 1000 )) /dev/urandom >"$app/Contents/Resources/r$i.bin"
done
head -c $((large_mib << 20)) /dev/urandom >"$app/Contents/Resources/large-1.bin"
head -c $((large_mib << 20)) /dev/urandom >"$app/Contents/Resources/large-2.bin"
"$release" channel --app "$app" --product kivran-mac >/dev/null
root="$work/releases"
"$updater" manifest --app "$app" --version 1.0 --out "$root" >/dev/null
"$release" sign --key "$here/tests/fixtures/test-signing-key.pem" --root "$root" --version 1.0 >/dev/null
bytes=$(du -sb "$root/kivran-mac" | cut -f1)
objects=$(find "$root/kivran-mac" -type f | wc -l)

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
seconds() { local start end; start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N); echo "$end - $start" | bc; }

ours=()
theirs=()
for round in $(seq 1 "$rounds"); do
  ours+=("$(seconds "$release" publish --root "$root" --endpoint "$store_endpoint" --bucket "$store_bucket" \
    --prefix "ours-$round" --keys "$here/tests/fixtures/test-keys.json")")
  theirs+=("$(seconds "$aws" --endpoint-url "$store_endpoint" s3 cp --recursive --only-show-errors \
    "$root/kivran-mac" "s3://$store_bucket/aws-$round/kivran-mac")")
done
ours_s=$(printf '%s\n' "${ours[@]}" | median)
aws_s=$(printf '%s\n' "${theirs[@]}" | median)
mib=$(echo "scale=1; $bytes / 1048576" | bc)
printf 'release folder: %s objects, %s MiB\n' "$objects" "$mib"
printf 'QuorvelleRelease publish: %.2f s (%.1f MiB/s, with read-back)\n' "$ours_s" "$(echo "$mib / $ours_s" | bc -l)"
printf 'aws s3 cp --recursive:    %.2f s (%.1f MiB/s)\n' "$aws_s" "$(echo "$mib / $aws_s" | bc -l)"
printf 'ratio publish / aws: %.2f\n' "$(echo "$ours_s / $aws_s" | bc -l)"
