#!/usr/bin/env bash
# An app adopts the module from the docs alone: the key first, then the module built for another
# product ("notely", program "Notely", its own key) and installed into a prefix, then an app built
# outside the repository with find_package(QuorvelleUpdater), two releases cut with the installed
# tools, and the app updating itself from 1.0 to 2.0 over loopback through the installed test
# server.
#
#   out_of_tree_test.sh SOURCE_DIR RELEASE_TOOL
#
# RELEASE_TOOL is any built QuorvelleRelease: keygen needs no key of ours.
set -euo pipefail

source_dir=$1 keygen_tool=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvelle-adopt.XXXXXX")
tmp=$(cd "$tmp" && pwd -P)
# A wait of N tries or seconds, times QUORVELLE_TEST_TIME_SCALE as every other limit of the tests.
scaled() { awk -v n="$1" -v s="${QUORVELLE_TEST_TIME_SCALE:-1}" 'BEGIN { if (s !~ /^[0-9]+([.][0-9]*)?$/ || s < 1) s = 1; printf "%d\n", n * s + 0.999 }'; }
server_pid=""
jobs=$(nproc)
example=$source_dir/examples/out-of-tree
work=$tmp/Applications/.quorvelle-update/Notely

cleanup() {
  local status=$? entry exe
  trap - EXIT
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  for entry in /proc/[0-9]*; do
    exe=$(readlink "$entry/exe" 2>/dev/null) || continue
    case "$exe" in "$tmp"/*) kill -KILL "${entry#/proc/}" 2>/dev/null || true ;; esac
  done
  if [ "$status" -ne 0 ]; then
    echo "--- app.log"; cat "$tmp/app.log" 2>/dev/null || true
    echo "--- update.log"; cat "$work/update.log" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
stop_here() { echo "FAIL: $*"; exit 1; }
quietly() { "$@" > "$tmp/step.log" 2>&1 || { cat "$tmp/step.log"; stop_here "$*"; }; }

# 1. The key first.
mkdir -p "$tmp/keys"
entry=$("$keygen_tool" keygen --out "$tmp/keys/release-key.pem")
printf '{"keys": [%s]}\n' "$entry" > "$tmp/keys/trusted-keys.json"
echo "ok: a release key"

# 2. The module alone, for this product and key, installed into a prefix.
prefix=$tmp/prefix
quietly cmake -S "$source_dir" -B "$tmp/module" -DCMAKE_BUILD_TYPE=Release \
  -DQUORVELLE_TESTS=OFF -DQUORVELLE_BENCH=OFF \
  -DQUORVELLE_PRODUCT=notely -DQUORVELLE_EXECUTABLE=Notely -DQUORVELLE_BUNDLE_ID=com.example.notely \
  -DQUORVELLE_TRUSTED_KEYS="$tmp/keys/trusted-keys.json" -DCMAKE_INSTALL_PREFIX="$prefix"
quietly cmake --build "$tmp/module" -j"$jobs"
quietly cmake --install "$tmp/module"
for tool in QuorvelleUpdater QuorvelleRelease quorvelle-serve; do
  [ -x "$prefix/bin/$tool" ] || stop_here "cmake --install did not install $tool"
done
echo "ok: the module is built and installed for notely"

# 3. The test server, on a free loopback port.
mkdir -p "$tmp/release/updates"
"$prefix/bin/quorvelle-serve" "$tmp/release" > "$tmp/serve.port" 2> "$tmp/serve.log" &
server_pid=$!
for _ in $(seq "$(scaled 100)"); do [ -s "$tmp/serve.port" ] && break; sleep 0.1; done
port=$(head -1 "$tmp/serve.port")
[ -n "$port" ] || stop_here "quorvelle-serve did not start: $(cat "$tmp/serve.log")"
source_url="http://127.0.0.1:$port/updates/"

# 4. The app, outside the repository, built twice: 1.0 and 2.0.
for version in 1.0 2.0; do
  quietly cmake -S "$example" -B "$tmp/app-$version" -DCMAKE_PREFIX_PATH="$prefix" -DNOTELY_VERSION="$version"
  quietly cmake --build "$tmp/app-$version" -j"$jobs"
  quietly "$example/make-bundle.sh" "$tmp/bundles/$version/Notely.app" "$version" "$tmp/app-$version/Notely" "$prefix" "$source_url"
done
echo "ok: Notely 1.0 and 2.0 are built against the installed package"

# 5. Release 2.0: manifest, sign, verify, with the installed tools.
root=$tmp/release/updates
quietly "$prefix/bin/QuorvelleUpdater" manifest --app "$tmp/bundles/2.0/Notely.app" --version 2.0 --out "$root"
quietly "$prefix/bin/QuorvelleRelease" sign --key "$tmp/keys/release-key.pem" --root "$root" --version 2.0
quietly "$prefix/bin/QuorvelleUpdater" verify --root "$root" --keys "$tmp/keys/trusted-keys.json"
echo "ok: release 2.0 is published and verified"

# 6. 1.0 installed, then it updates itself.
mkdir -p "$tmp/Applications"
cp -a "$tmp/bundles/1.0/Notely.app" "$tmp/Applications/"
live=$tmp/Applications/Notely.app
"$live/Contents/MacOS/Notely" --update --log "$tmp/app.log" > "$tmp/update.out" 2>&1 ||
  stop_here "Notely --update failed: $(cat "$tmp/update.out")"
for _ in $(seq "$(scaled 600)"); do grep -q "result: " "$work/update.log" 2>/dev/null && break; sleep 0.1; done
grep -q "result: ok$" "$work/update.log" 2>/dev/null || stop_here "the helper did not record ok"
grep -q "<string>2.0</string>" "$live/Contents/Info.plist" || stop_here "the live bundle is not 2.0"
for _ in $(seq "$(scaled 100)"); do grep -q "Notely 2.0 .*signalled that it is up" "$tmp/app.log" && break; sleep 0.1; done
grep -q "Notely 2.0 .*signalled that it is up" "$tmp/app.log" || stop_here "2.0 did not come up"
echo "ok: Notely updated itself from 1.0 to 2.0"
echo "all checks passed"
