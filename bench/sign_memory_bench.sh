#!/usr/bin/env bash
# What sign and verify cost when releases carry patches, with the real tools:
#   - peak memory of `sign` (which makes the patch) and of `verify` (which applies every patch) for
#     a program of MIB and of 4 x MIB with about 3 % of its bytes changed in 2 KiB blocks; the
#     second over the first says whether memory grows with file size (flat: about 1; the contents
#     are handed back in steps of 16 MiB, so MIB should be at least 32);
#   - re-signing a release whose patch did not pay (its program is new throughout), against its
#     first signing, which tried that patch.
#
# usage: bench/sign_memory_bench.sh [BUILD_DIR] [MIB]   (defaults: build, 32)
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
mib=${2:-32}
updater="$build/cli/QuorvelleUpdater"
release="$build/cli/QuorvelleRelease"
key="$source_dir/tests/fixtures/test-signing-key.pem"
keys="$source_dir/tests/fixtures/test-keys.json"
work=$(mktemp -d /var/tmp/quorvelle-sign-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

# bundle VERSION PROGRAM: a bundle of that version whose executable is PROGRAM.
bundle() {
  local app="$work/Kivran.app"
  rm -rf "$app"
  mkdir -p "$app/Contents/MacOS"
  cp "$2" "$app/Contents/MacOS/Quorvelle"
  chmod 755 "$app/Contents/MacOS/Quorvelle"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>\n<key>CFBundleShortVersionString</key><string>%s</string>\n</dict></plist>\n' "$1" >"$app/Contents/Info.plist"
  "$release" channel --app "$app" --product kivran-mac >/dev/null
  "$updater" manifest --app "$app" --version "$1" --out "$work/root-$3" >/dev/null
}

# peak KiB and seconds of a command, its output thrown away
measure() {
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null
  t1=$(date +%s.%N)
  echo "$(cat "$work/rss") $(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
}

# program SIZE_MIB SEED OUT, and changed IN OUT SEED: ~3 % of 2 KiB blocks rewritten
python3 - "$work" "$mib" <<'PY'
import os, random, sys
work, mib = sys.argv[1], int(sys.argv[2])
for size, name in ((mib, "small"), (mib * 4, "large")):
    rnd = random.Random(size)
    data = bytearray(rnd.randbytes(size << 20))
    open(f"{work}/{name}-1.0", "wb").write(data)
    for _ in range(len(data) * 3 // 100 // 2048):
        at = rnd.randrange(0, len(data) - 2048)
        data[at:at + 2048] = rnd.randbytes(2048)
    open(f"{work}/{name}-1.1", "wb").write(data)
    if name == "small":
        open(f"{work}/{name}-1.2", "wb").write(rnd.randbytes(size << 20))
PY

for name in small large; do
  bundle 1.0 "$work/$name-1.0" "$name"
  "$release" sign --key "$key" --root "$work/root-$name" --version 1.0 >/dev/null
  bundle 1.1 "$work/$name-1.1" "$name"
  read -r sign_rss sign_s < <(measure "$release" sign --key "$key" --root "$work/root-$name" --version 1.1)
  read -r verify_rss verify_s < <(measure "$updater" verify --root "$work/root-$name" --keys "$keys")
  patches=$(find "$work/root-$name/kivran-mac/files" -name '*.from-*' | wc -l)
  echo "$name ($(($(stat -c %s "$work/$name-1.0") >> 20)) MiB, $patches patch): sign ${sign_rss} KiB ${sign_s} s; verify ${verify_rss} KiB ${verify_s} s"
  eval "${name}_sign=$sign_rss ${name}_verify=$verify_rss"
done
awk -v a="$large_sign" -v b="$small_sign" -v c="$large_verify" -v d="$small_verify" \
  'BEGIN { printf "peak memory, 4x the file over 1x: sign %.2f, verify %.2f\n", a / b, c / d }'

# A new program throughout: the patch from 1.1 does not pay; then the same release signed again.
bundle 1.2 "$work/small-1.2" small
read -r _ first_s < <(measure "$release" sign --key "$key" --root "$work/root-small" --version 1.2)
read -r _ again_s < <(measure "$release" sign --key "$key" --root "$work/root-small" --version 1.2)
awk -v a="$again_s" -v b="$first_s" 'BEGIN { printf "re-signing with a patch that did not pay: %.2f s against %.2f s the first time, ratio %.3f\n", a, b, a / b }'
