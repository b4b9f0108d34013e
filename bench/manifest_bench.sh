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

# Ten size classes of 500 files each (1 KiB to 160 KiB, about 250 MiB), each class one random
# pool cut by split, so that making 5,000 files takes a few processes rather than 5,000; then 24
# files of 4 MiB and 4 of 48 MiB (about 290 MiB).
make_many() {
  local app=$1 kib dir i
  for kib in 1 2 4 8 16 32 64 96 128 160; do
    dir="$app/Contents/Resources/size$kib"
    mkdir -p "$dir"
    head -c $((500 * kib << 10)) /dev/urandom | split -b $((kib << 10)) -a 3 -d - "$dir/item"
  done
  mkdir -p "$app/Contents/Frameworks/Big"
  for ((i = 0; i < 24; i++)); do head -c $((4 << 20)) /dev/urandom >"$app/Contents/Frameworks/Big/medium$i.bin"; done
  for ((i = 0; i < 4; i++)); do head -c $((48 << 20)) /dev/urandom >"$app/Contents/Frameworks/Big/large$i.bin"; done
}

seconds() { date +%s.%N; }

# Plain-shell reference: hash every file, then copy each into the store under its hash. Prints
# "hash_seconds copy_seconds".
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

# A stricter reference without a process per copied file: the same hashing, then one cp -r of the
# whole tree (same bytes and file count written, names not by hash). Prints seconds.
batched_reference() {
  local app=$1 store=$2
  rm -rf "$store"
  local t0 t1
  t0=$(seconds)
  (cd "$app" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/reference.sums"
  cp -r "$app" "$store"
  t1=$(seconds)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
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

ref_times=() batch_times=() our_times=() our_rss=()
for ((r = 1; r <= rounds; r++)); do
  read -r hash_s copy_s < <(reference "$app" "$work/reference-store")
  ref_times+=("$(awk -v a="$hash_s" -v b="$copy_s" 'BEGIN { print a + b }')")
  rm -rf "$work/reference-store"
  batch_times+=("$(batched_reference "$app" "$work/reference-store")")
  rm -rf "$work/reference-store"
  read -r our_s rss < <(ours "$app" "$work/root")
  our_times+=("$our_s")
  our_rss+=("$rss")
  printf 'round %d: reference %.2f s (sha256sum %.2f s, cp per file %.2f s); batched reference %.2f s; manifest %.2f s, peak RSS %s KiB\n' \
    "$r" "${ref_times[-1]}" "$hash_s" "$copy_s" "${batch_times[-1]}" "$our_s" "$rss"
done
head -1 "$work/ours.out"
ref=$(median "${ref_times[@]}")
batch=$(median "${batch_times[@]}")
our=$(median "${our_times[@]}")
printf 'median: manifest %.2f s, reference %.2f s, ratio %s (target <= 0.6)\n' "$our" "$ref" \
  "$(awk -v a="$our" -v b="$ref" 'BEGIN { printf "%.3f", a / b }')"
printf 'against the batched reference (%.2f s): ratio %s\n' "$batch" "$(awk -v a="$our" -v b="$batch" 'BEGIN { printf "%.3f", a / b }')"
echo "peak RSS, many files: $(median "${our_rss[@]}") KiB"
rm -rf "$app" "$work/root"

large="$work/Large.app"
new_bundle "$large"
head -c $((large_mib << 20)) /dev/urandom >"$large/Contents/Resources/huge.bin"
read -r large_s large_rss < <(ours "$large" "$work/root-large")
echo "one ${large_mib} MiB file: manifest $(printf '%.2f' "$large_s") s, peak RSS ${large_rss} KiB"
rm -rf "$large" "$work/root-large"
