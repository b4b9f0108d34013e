#!/usr/bin/env bash
# Times `QuorvelleUpdater manifest` on a generated bundle (>= 5,000 files, >= 512 MiB, a mixture of
# sizes with a few large files) against a plain-shell reference doing the same work in the same run:
# sha256sum over every file, then cp of every file into a store under its hash. Prints the ratio
# (target <= 0.6) and the command's peak RSS, then the peak RSS for a bundle of one very large
# file, which shows that memory does not grow with file size.
#
# usage: bench/manifest_bench.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR  a configured and built tree (default: build); needs cli/QuorvelleUpdater and
#              cli/QuorvelleRelease
#   WORK_DIR   where the bundles and release folders go (default: a fresh folder under /var/tmp,
#              removed afterwards); needs about 4 GiB free
# Environment: ROUNDS (default 3; the median is reported), LARGE_MIB (default 1024).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
updater="$build/cli/QuorvelleUpdater"
release="$build/cli/QuorvelleRelease"
rounds=${ROUNDS:-3}
large_mib=${LARGE_MIB:-1024}
for tool in "$updater" "$release" /usr/bin/time sha256sum; do
  [ -x "$tool" ] || command -v "$tool" >/dev/null || { echo "manifest_bench: missing $tool" >&2; exit 1; }
done

if [ -n "${2:-}" ]; then
  work=$2
  mkdir -p "$work"
else
  work=$(mktemp -d /var/tmp/quorvelle-manifest-bench-XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi

version=1.2
info_plist() {
  cat <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleShortVersionString</key><string>$version</string>
</dict></plist>
PLIST
}

# A bundle with the executable, Info.plist and channel file, and the given files below Resources.
new_bundle() {
  local app=$1
  rm -rf "$app"
  mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources"
  head -c 200000 /dev/urandom >"$app/Contents/MacOS/Quorvelle"
  chmod 755 "$app/Contents/MacOS/Quorvelle"
  info_plist >"$app/Contents/Info.plist"
  "$release" channel --app "$app" --product kivran-mac >/dev/null
}

# One random pool cut into files with dd, so that generating 5,000 files does not read
# /dev/urandom 5,000 times. Every file starts at another offset, so contents differ.
make_many() {
  local app=$1 pool="$work/pool.bin" pool_kib=$((64 << 10))
  head -c $((pool_kib << 10)) /dev/urandom >"$pool"
  local i kib dir offset=0
  # 5,000 small and mid-size files of 1 to 96 KiB, about 240 MiB together.
  for ((i = 0; i < 5000; i++)); do
    kib=$((RANDOM % 96 + 1))
    dir="$app/Contents/Resources/group$((i % 50))/sub$((i % 7))"
    [ -d "$dir" ] || mkdir -p "$dir"
    offset=$(((offset + 37) % (pool_kib - 100)))
    dd if="$pool" of="$dir/item$i.dat" bs=1024 count="$kib" skip="$offset" status=none
  done
  # 24 files of 4 MiB and 4 of 40 MiB, about 256 MiB more, each its own random bytes.
  mkdir -p "$app/Contents/Frameworks/Big"
  for ((i = 0; i < 24; i++)); do head -c $((4 << 20)) /dev/urandom >"$app/Contents/Frameworks/Big/medium$i.bin"; done
  for ((i = 0; i < 4; i++)); do head -c $((40 << 20)) /dev/urandom >"$app/Contents/Frameworks/Big/large$i.bin"; done
  rm -f "$pool"
}

seconds() { date +%s.%N; }

# Plain-shell reference: hash every file, then copy each into the store under its hash.
reference() {
  local app=$1 store=$2
  rm -rf "$store"
  mkdir -p "$store"
  local t0 t1 t2
  t0=$(seconds)
  (cd "$app" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/reference.sums"
  t1=$(seconds)
  while read -r sum path; do
    [ -e "$store/$sum" ] || cp "$app/$path" "$store/$sum"
  done <"$work/reference.sums"
  t2=$(seconds)
  awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN { print b - a, c - b }'
}

# Runs the manifest command into a fresh root; prints "seconds peak_kib".
ours() {
  local app=$1 root=$2
  rm -rf "$root"
  local t0 t1
  t0=$(seconds)
  /usr/bin/time -v -o "$work/time.txt" "$updater" manifest --app "$app" --version "$version" --out "$root" >"$work/ours.out"
  t1=$(seconds)
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }') $(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

app="$work/Many.app"
new_bundle "$app"
make_many "$app"
files=$(find "$app" -type f | wc -l)
bytes=$(find "$app" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
echo "bundle: $files files, $((bytes >> 20)) MiB"
# Warm the page cache, so that neither side pays for the first read from disk.
find "$app" -type f -print0 | xargs -0 cat >/dev/null

ref_times=() our_times=() our_rss=()
for ((r = 1; r <= rounds; r++)); do
  read -r hash_s copy_s < <(reference "$app" "$work/reference-store")
  ref_times+=("$(awk -v a="$hash_s" -v b="$copy_s" 'BEGIN { print a + b }')")
  read -r our_s rss < <(ours "$app" "$work/root")
  our_times+=("$our_s")
  our_rss+=("$rss")
  echo "round $r: reference $(printf '%.2f' "${ref_times[-1]}") s (sha256sum $(printf '%.2f' "$hash_s") s, cp $(printf '%.2f' "$copy_s") s); manifest $(printf '%.2f' "$our_s") s, peak RSS ${rss} KiB"
  rm -rf "$work/reference-store"
done
head -1 "$work/ours.out"
ref=$(median "${ref_times[@]}")
our=$(median "${our_times[@]}")
echo "median: manifest $(printf '%.2f' "$our") s, reference $(printf '%.2f' "$ref") s, ratio $(awk -v a="$our" -v b="$ref" 'BEGIN { printf "%.3f", a / b }') (target <= 0.6)"
echo "peak RSS, many files: $(median "${our_rss[@]}") KiB"
rm -rf "$app" "$work/root"

large="$work/Large.app"
new_bundle "$large"
head -c $((large_mib << 20)) /dev/urandom >"$large/Contents/Resources/huge.bin"
read -r large_s large_rss < <(ours "$large" "$work/root-large")
echo "one ${large_mib} MiB file: manifest $(printf '%.2f' "$large_s") s, peak RSS ${large_rss} KiB"
rm -rf "$large" "$work/root-large"
