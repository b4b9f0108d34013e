#!/usr/bin/env bash
# What the store's compressed copies cost `QuorvelleUpdater manifest` on a bundle of real files
# from this machine (shared libraries from /usr/lib/x86_64-linux-gnu, a stand-in for an app's
# binaries, and /usr/share resources, half each), against a plain-shell reference doing the
# uncompressed work in the same run: sha256sum of every file, then one cp -r of the tree. Prints
# the time ratio, and the bytes a client that accepts brotli is sent (the smaller of each plain
# file and its .br copy) against the plain bytes. Run it with two builds to compare their settings.
#
# usage: bench/manifest_compress_bench.sh [BUILD_DIR] [MIB]
#   BUILD_DIR  a built tree with cli/QuorvelleUpdater and cli/QuorvelleRelease (default: build)
#   MIB        size of the bundle (default 24)
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
mib=${2:-24}
updater="$build/cli/QuorvelleUpdater"
release="$build/cli/QuorvelleRelease"
work=$(mktemp -d /var/tmp/quorvelle-compress-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

app="$work/Kivran.app"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Frameworks" "$app/Contents/Resources"
printf '#!/bin/sh\n' >"$app/Contents/MacOS/Quorvelle"
chmod 755 "$app/Contents/MacOS/Quorvelle"
cat >"$app/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleShortVersionString</key><string>1.0</string>
</dict></plist>
PLIST
"$release" channel --app "$app" --product kivran-mac >/dev/null

# Regular, readable files in name order, without hidden names, up to a budget of bytes each.
take() {
  local from=$1 pattern=$2 into=$3 budget=$4 taken=0 size file
  while IFS= read -r -d '' file; do
    size=$(stat -c %s "$file")
    ((size > 0 && taken + size <= budget)) || continue
    [ -r "$file" ] || continue
    mkdir -p "$into/$(dirname "${file#"$from"/}")"
    cp "$file" "$into/${file#"$from"/}"
    taken=$((taken + size))
  done < <(find "$from" -type f -name "$pattern" ! -name '.*' ! -path '*/.*' -print0 2>/dev/null | sort -z)
}
take /usr/lib/x86_64-linux-gnu '*.so*' "$app/Contents/Frameworks" $((mib << 19))
take /usr/share '*' "$app/Contents/Resources" $((mib << 19))
files=$(find "$app" -type f | wc -l)
bytes=$(find "$app" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
find "$app" -type f -print0 | xargs -0 cat >/dev/null

seconds() { date +%s.%N; }
t0=$(seconds)
(cd "$app" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/sums"
cp -r "$app" "$work/copy"
t1=$(seconds)
/usr/bin/time -f '%M' -o "$work/rss" "$updater" manifest --app "$app" --version 1.0 --out "$work/root" >/dev/null
t2=$(seconds)

store="$work/root/kivran-mac/files"
read -r plain best < <(for f in "$store"/*; do
  name=$(basename "$f")
  case "$name" in *.*) continue ;; esac
  p=$(stat -c %s "$f")
  b=$p
  [ -e "$f.br" ] && b=$(stat -c %s "$f.br")
  echo "$p $((b < p ? b : p))"
done | awk '{ p += $1; b += $2 } END { print p, b }')

echo "bundle: $files files, $((bytes >> 20)) MiB"
awk -v r="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" -v m="$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')" \
  'BEGIN { printf "manifest %.2f s, sha256sum + cp -r %.2f s: ratio %.2f\n", m, r, m / r }'
awk -v p="$plain" -v b="$best" 'BEGIN { printf "bytes sent to a brotli client against plain: %.4f (%d of %d)\n", b / p, b, p }'
echo "manifest peak RSS: $(cat "$work/rss") KiB"
