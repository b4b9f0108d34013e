#!/usr/bin/env bash
# The whole road over HTTPS against a real nginx: the sample app 1.0 updates itself to 1.1 through
# the helper, and then a 1.2 that never reports that it is up is rolled back to 1.1 after the
# helper's 90-second ready time-out. nginx runs as our own child on a free loopback port with a
# certificate for 127.0.0.1 and localhost from a CA made here; the app trusts that CA only through
# its explicit --ca flag.
#
#   https_road_test.sh SOURCE_DIR APP NEVER_READY_APP UPDATER RELEASE_TOOL
#
# The build must trust tests/fixtures/test-keys.json (scripts/test does). Exit 77 (skipped) without
# nginx or openssl.
set -euo pipefail

source_dir=$1 app_exe=$2 never_ready_exe=$3 updater=$4 release_tool=$5
# A wait of N tries or seconds, times QUORVELLE_TEST_TIME_SCALE as every other limit of the tests.
scaled() { awk -v n="$1" -v s="${QUORVELLE_TEST_TIME_SCALE:-1}" 'BEGIN { if (s !~ /^[0-9]+([.][0-9]*)?$/ || s < 1) s = 1; printf "%d\n", n * s + 0.999 }'; }
nginx=/usr/sbin/nginx
for tool in "$nginx" /usr/bin/openssl; do
  if [ ! -x "$tool" ]; then echo "SKIP: $tool is not installed (scripts/setup installs it)"; exit 77; fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvelle-e2e.XXXXXX")
tmp=$(cd "$tmp" && pwd -P)
nginx_pid=""
failures=0

# Processes whose program lies below our folder: the apps and the helper copy. Nothing else is
# ever signalled.
our_pids() {
  local entry exe
  for entry in /proc/[0-9]*; do
    exe=$(readlink "$entry/exe" 2>/dev/null) || continue
    case "$exe" in "$tmp"/*) echo "${entry#/proc/}" ;; esac
  done
}
cleanup() {
  local status=$? pid
  trap - EXIT
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  for pid in $(our_pids); do kill -KILL "$pid" 2>/dev/null || true; done
  if [ "$status" -ne 0 ] && [ -d "$tmp" ]; then
    echo "--- app.log"; cat "$tmp/app.log" 2>/dev/null || true
    echo "--- update.log"; cat "$tmp/Applications/.quorvelle-update/Quorvelle/update.log" 2>/dev/null || true
    echo "--- nginx error.log"; tail -20 "$tmp/nginx/error.log" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {  # description, command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
stop_here() { echo "FAIL: $*"; exit 1; }
lines() { if [ -f "$1" ]; then wc -l < "$1"; else echo 0; fi; }
# Waits up to $3 seconds for a line matching $2 in file $1 after line $4.
wait_for_line() {
  local deadline=$((SECONDS + $(scaled "$3")))
  while [ "$SECONDS" -le "$deadline" ]; do
    if tail -n "+$(($4 + 1))" "$1" 2>/dev/null | grep -q -- "$2"; then return 0; fi
    sleep 0.2
  done
  return 1
}
# The PID of the last start of version $1 in app.log after line $2 (empty when none).
app_pid() { { tail -n "+$(($2 + 1))" "$tmp/app.log" | grep -o "Quorvelle $1 (pid [0-9]*)" | tail -1 | grep -o '[0-9]*)$' | tr -d ')'; } || true; }
plist_version() { grep -A1 CFBundleShortVersionString "$1/Contents/Info.plist" | tail -1 | sed 's/.*<string>\(.*\)<.*/\1/'; }
state_is() { tr -d ' \n' < "$work/state.json" | grep -qF -- "$1"; }
runs_from() { [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$2" ]; }
gone() { [ -z "$1" ] || ! kill -0 "$1" 2>/dev/null; }

# --- A test CA and a server certificate for 127.0.0.1 and localhost.
mkdir -p "$tmp/tls"
(
  cd "$tmp/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj "/CN=Quorvelle test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
    -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
    -extfile server.ext 2>/dev/null
)
ca=$tmp/tls/ca.pem

# --- nginx on a free loopback port, as our child, with everything in our folder.
mkdir -p "$tmp/nginx/temp" "$tmp/release/updates"
start_nginx() {  # port
  cat > "$tmp/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_http_brotli_static_module.so;
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log info;
events { worker_connections 64; }
http {
  # The connection each answer went out on and the encoding it went out with, so that shared
  # connections and the precompressed store copies can be seen.
  log_format road '\$remote_addr c\$connection "\$request" \$status \$body_bytes_sent enc=\$sent_http_content_encoding';
  access_log $tmp/nginx/access.log road;
  client_body_temp_path $tmp/nginx/temp/body;
  proxy_temp_path $tmp/nginx/temp/proxy;
  fastcgi_temp_path $tmp/nginx/temp/fastcgi;
  uwsgi_temp_path $tmp/nginx/temp/uwsgi;
  scgi_temp_path $tmp/nginx/temp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$1 ssl http2;
    server_name localhost;
    ssl_certificate $tmp/tls/server.pem;
    ssl_certificate_key $tmp/tls/server.key;
    root $tmp/release;
    autoindex off;
    location / { try_files \$uri =404; }
    # The release tool writes files/<sha256>.br and .gz beside the plain store files.
    location /updates/ {
      brotli_static on;
      gzip_static on;
      add_header Cache-Control "public, max-age=31536000, immutable";
      location ~ /latest\.json\$ { add_header Cache-Control "no-cache"; }
    }
    # A release directory that sends its clients from https to plain http on this machine.
    location = /bounce/updates/kivran-mac/latest.json {
      return 302 http://127.0.0.1:$1/updates/kivran-mac/latest.json;
    }
  }
}
CONF
  : > "$tmp/nginx/error.log"
  "$nginx" -p "$tmp/nginx/" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
  nginx_pid=$!
  local i
  for i in $(seq "$(scaled 100)"); do
    if ! kill -0 "$nginx_pid" 2>/dev/null; then wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""; return 1; fi
    if curl -s -o /dev/null --cacert "$ca" "https://127.0.0.1:$1/"; then return 0; fi
    sleep 0.05
  done
  return 1
}
port=""
for attempt in $(seq 20); do
  candidate=$((20000 + RANDOM % 40000))
  if start_nginx "$candidate"; then port=$candidate; break; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""; fi
  grep -q "in use" "$tmp/nginx/error.log" || stop_here "nginx did not start: $(tail -5 "$tmp/nginx/error.log")"
done
[ -n "$port" ] || stop_here "no free port for nginx after $attempt attempts"
echo "nginx (PID $nginx_pid) on https://127.0.0.1:$port/"
source_url=https://127.0.0.1:$port/updates/

# --- Releases signed with the test key, which this build trusts. The bundled programs go without
# their debugging information: a twentieth of the bytes, so that making each release (compressing,
# patching) takes seconds instead of minutes on a slow machine; what the road checks is the same.
mkdir -p "$tmp/programs"
strip -o "$tmp/programs/Quorvelle" "$app_exe"
strip -o "$tmp/programs/QuorvelleNeverReady" "$never_ready_exe"
strip -o "$tmp/programs/QuorvelleUpdater" "$updater"
app_exe=$tmp/programs/Quorvelle never_ready_exe=$tmp/programs/QuorvelleNeverReady
make_bundle() {  # version, app executable, destination folder
  "$source_dir/examples/make-bundle" --out "$3/Quorvelle.app" --version "$1" --app-exe "$2" \
    --helper "$tmp/programs/QuorvelleUpdater" --release-tool "$release_tool" --source "$source_url"
}
publish() {  # version
  "$source_dir/examples/publish-release" --app "$tmp/bundles/$1/Quorvelle.app" --version "$1" \
    --root "$tmp/release/updates" --key "$source_dir/tests/fixtures/test-signing-key.pem" \
    --keys "$source_dir/tests/fixtures/test-keys.json" --updater "$updater" --release-tool "$release_tool" \
    --notes "Release $1." >/dev/null
}
make_bundle 1.0 "$app_exe" "$tmp/bundles/1.0"
make_bundle 1.1 "$app_exe" "$tmp/bundles/1.1"
publish 1.1
mkdir -p "$tmp/Applications"
cp -a "$tmp/bundles/1.0/Quorvelle.app" "$tmp/Applications/"
live=$tmp/Applications/Quorvelle.app
exe=$live/Contents/MacOS/Quorvelle
work=$tmp/Applications/.quorvelle-update/Quorvelle

# --- Without --ca the test CA is not trusted: the check fails with the service's line.
set +e
out=$("$exe" --check 2>/dev/null)
status=$?
set -e
check "without --ca the check fails (status $status)" [ "$status" -eq 1 ]
check "the failure is the service's \"update check: \" line" grep -q "^update check: " <<<"$out"

out=$("$exe" --check --ca "$ca" 2>/dev/null)
check "with --ca the check offers 1.1" grep -qx "update 1.1" <<<"$out"
check "the offer shows the English notes" grep -qx "notes: Release 1.1." <<<"$out"

check "the accepted check remembered the release's issued stamp" state_is '"highestIssued":'

# --- An https source redirected to plain http is refused before anything is sent there.
state_before=$(cat "$work/state.json" 2>/dev/null || true)
set +e
out=$(QUORVELLE_UPDATE_SOURCE="https://127.0.0.1:$port/bounce/updates/" "$exe" --check --ca "$ca" 2>/dev/null)
status=$?
set -e
check "the redirect to http fails the check (status $status)" [ "$status" -eq 1 ]
check "the check names the refused redirect" \
  grep -q "^update check: .*redirect refused: http://127.0.0.1:$port/updates/kivran-mac/latest.json" <<<"$out"
check "no plain http request reached the server" [ "$(grep -c '" 400 ' "$tmp/nginx/access.log")" -eq 0 ]
check "the refused check wrote nothing" [ "$(cat "$work/state.json" 2>/dev/null || true)" = "$state_before" ]

# --- The update road 1.0 → 1.1.
from_app=$(lines "$tmp/app.log")
"$exe" --update --ca "$ca" --log "$tmp/app.log" > "$tmp/update1.out" 2>&1 || stop_here "Quorvelle --update failed: $(cat "$tmp/update1.out")"
wait_for_line "$work/update.log" "result: " 60 0 || stop_here "the helper recorded no result"
check "update.log ends in result: ok" grep -q "result: ok$" <(tail -1 "$work/update.log")
check "update.log shows the swap and 1.1 up" grep -q "1.1 is up (PID" "$work/update.log"
check "the live bundle is 1.1" [ "$(plist_version "$live")" = 1.1 ]
check "state.json records ok for 1.1" state_is '"lastResult":"ok"'
check "state.json names version 1.1" state_is '"lastVersion":"1.1"'
prev=$(ls -d "$work"/prev-*/Quorvelle.app 2>/dev/null | head -1)
check "the old bundle is kept in a prev- folder" [ -n "$prev" ]
check "the kept bundle is 1.0" [ "$(plist_version "${prev:-/nonexistent}")" = 1.0 ]
check "pending.json is gone" [ ! -e "$work/pending.json" ]
# A changed file may first be asked for as a patch (files/<new>.from-<old>); a 404 there is no fetch.
check "only changed files were fetched (latest.json and 3 files, whole or patched)" \
  [ "$(grep 'GET /updates/kivran-mac/files/' "$tmp/nginx/access.log" | grep -c '" 200 ')" -eq 3 ]
check "store files travelled over HTTP/2" \
  [ "$(grep 'GET /updates/kivran-mac/files/' "$tmp/nginx/access.log" | grep -c ' HTTP/2.0" 200 ')" -eq 3 ]
check "store files shared one connection" \
  [ "$(grep 'GET /updates/kivran-mac/files/' "$tmp/nginx/access.log" | awk '{print $2}' | sort -u | wc -l)" -eq 1 ]
check "store files travelled brotli-compressed" \
  [ "$(grep 'GET /updates/kivran-mac/files/' "$tmp/nginx/access.log" | grep -c 'enc=br$')" -ge 1 ]
pid11=$(app_pid 1.1 "$from_app")
check "1.1 was started by the helper" [ -n "$pid11" ]
check "1.1 signalled that it is up" grep -q "\[${pid11:-0}\] started by an update; signalled that it is up" "$tmp/app.log"
check "1.1 is running from the live bundle" runs_from "${pid11:-0}" "$exe"
check "1.1 was started with the app's own settings, not --update" \
  grep -q -- "--ca $ca --log $tmp/app.log" <(tr '\0' ' ' < "/proc/${pid11:-0}/cmdline" 2>/dev/null || true)

# The restarted 1.1 learns the outcome the helper records just after its ready signal.
wait_for_line "$tmp/app.log" "\[${pid11:-0}\] last update: ok 1.1" 10 "$from_app" || true
check "the restarted 1.1 shows the outcome of its own update" grep -q "\[${pid11:-0}\] last update: ok 1.1" "$tmp/app.log"

# --- The roll-back road: 1.2 never reports that it is up.
kill "$pid11" 2>/dev/null || true
for _ in $(seq "$(scaled 100)"); do kill -0 "$pid11" 2>/dev/null || break; sleep 0.1; done
make_bundle 1.2 "$never_ready_exe" "$tmp/bundles/1.2"
publish 1.2
from_app=$(lines "$tmp/app.log")
from_log=$(lines "$work/update.log")
"$exe" --update --ca "$ca" --log "$tmp/app.log" > "$tmp/update2.out" 2>&1 || stop_here "Quorvelle --update to 1.2 failed: $(cat "$tmp/update2.out")"
check "the outcome was shown once, not again by the next run" bash -c '! grep -q "last update: ok 1.1" "$1"' _ "$tmp/update2.out"
echo "waiting for the helper's 90 s ready time-out"
wait_for_line "$work/update.log" "result: " 150 "$from_log" || stop_here "the helper recorded no result for 1.2"
pid12=$(app_pid 1.2 "$from_app")
check "1.2 was started and did not signal" grep -q "\[${pid12:-0}\] started by an update; this build never signals" "$tmp/app.log"
check "update.log ends in result: rolled_back" grep -q "result: rolled_back$" <(tail -1 "$work/update.log")
check "state.json records rolled_back" state_is '"lastResult":"rolled_back"'
check "state.json names version 1.2" state_is '"lastVersion":"1.2"'
check "1.2 is on the skip list" state_is '"skipVersions":["1.2"]'
check "the live bundle is 1.1 again" [ "$(plist_version "$live")" = 1.1 ]
failed=$(ls -d "$work"/failed-1.2-*/Quorvelle.app 2>/dev/null | head -1)
check "the failed 1.2 bundle is kept" [ -n "$failed" ]
check "1.2 is no longer running" gone "$pid12"
# The --update run that staged 1.2 was a 1.1 too: take the helper's word for which process is the restart.
pid11=$(grep -o 'started the old version again (PID [0-9]*)' "$work/update.log" | tail -1 | grep -o '[0-9]*' || true)
check "the old version was started again" [ -n "$pid11" ]
wait_for_line "$tmp/app.log" "Quorvelle 1.1 (pid ${pid11:-0})" 10 "$from_app" || true
check "the restarted 1.1 runs from the live bundle" runs_from "${pid11:-0}" "$exe"
wait_for_line "$tmp/app.log" "\[${pid11:-0}\] last update: rolled_back 1.2" 10 "$from_app" || true
check "the restarted 1.1 shows the roll-back" grep -q "\[${pid11:-0}\] last update: rolled_back 1.2" "$tmp/app.log"
out=$("$exe" --check --ca "$ca" 2>/dev/null)
check "a skipped 1.2 is not offered again" grep -qx "no update" <<<"$out"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
