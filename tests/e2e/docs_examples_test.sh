#!/usr/bin/env bash
# What docs/integrating.md shows, run as shown: the nginx server block as Debian's nginx.conf would
# include it (modules-enabled, mime.types), with a self-signed certificate made here, passes
# `nginx -t` and then serves a store file's brotli copy; an app given an extra CA file trusts that
# file alone (no look into the system's CA folder); the event-handler snippet compiles against the
# module's headers; quorvelle-serve answers --help.
#
#   docs_examples_test.sh SOURCE_DIR SERVE_EXE APP_EXE RELEASE_TOOL CXX INCLUDE_DIR...
#
# Exit 77 (skipped) without nginx, its brotli module or openssl.
set -euo pipefail

source_dir=$1 serve=$2 app_exe=$3 release_tool=$4 cxx=$5
shift 5
includes=()
for dir in "$@"; do includes+=(-I "$dir"); done
doc=$source_dir/docs/integrating.md
# A wait of N tries or seconds, times QUORVELLE_TEST_TIME_SCALE as every other limit of the tests.
scaled() { awk -v n="$1" -v s="${QUORVELLE_TEST_TIME_SCALE:-1}" 'BEGIN { if (s !~ /^[0-9]+([.][0-9]*)?$/ || s < 1) s = 1; printf "%d\n", n * s + 0.999 }'; }
nginx=/usr/sbin/nginx
modules=/etc/nginx/modules-enabled
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvelle-docs.XXXXXX")
nginx_pid=""
cleanup() {
  local status=$?
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  if [ "$status" -ne 0 ]; then echo "--- nginx error.log"; tail -20 "$tmp/error.log" 2>/dev/null || true; fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The fenced block of language $1 whose text contains $2.
block() {
  awk -v lang="$1" -v mark="$2" '
    $0 == "```" lang { inside = 1; text = ""; next }
    inside && $0 == "```" { inside = 0; if (index(text, mark)) { printf "%s", text; exit } next }
    inside { text = text $0 "\n" }' "$doc"
}

# --- quorvelle-serve --help
help=$("$serve" --help) || fail "quorvelle-serve --help exits $?"
case "$help" in "usage: quorvelle-serve FOLDER [PORT]"*) ;; *) fail "quorvelle-serve --help printed: $help" ;; esac
echo "ok: quorvelle-serve --help"

# --- The event snippet compiles with the module's headers.
snippet=$(block cpp "void showCheckResult")
[ -n "$snippet" ] || fail "no showCheckResult snippet in $doc"
{
  echo '#include <string>'
  echo '#include "quorvelle/service/update_service.h"'
  echo 'using namespace quorvelle;'
  echo 'void showStatus(const std::string&);'
  printf '%s' "$snippet"
} > "$tmp/snippet.cpp"
"$cxx" -std=c++20 -fsyntax-only "${includes[@]}" "$tmp/snippet.cpp" || fail "the event snippet does not compile"
echo "ok: the event snippet compiles"

# --- nginx
for tool in "$nginx" /usr/bin/openssl /usr/bin/curl; do
  if [ ! -x "$tool" ]; then echo "SKIP: $tool is not installed (scripts/setup installs it)"; exit 77; fi
done
if ! ls "$modules"/*brotli* > /dev/null 2>&1; then echo "SKIP: the nginx brotli module is not enabled"; exit 77; fi
server=$(block nginx "server_name downloads.example.com")
[ -n "$server" ] || fail "no nginx server block in $doc"
if grep -q "load_module" <<< "$server"; then fail "the server block loads a module, which Debian's package already loads"; fi

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/server.key" -out "$tmp/server.pem" \
  -days 2 -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
# The release folder: one store file with its brotli copy, and latest.json.
sha=0000000000000000000000000000000000000000000000000000000000000000
mkdir -p "$tmp/www/updates/kivran-mac/files" "$tmp/temp"
printf 'plain\n' > "$tmp/www/updates/kivran-mac/files/$sha"
printf 'brotli\n' > "$tmp/www/updates/kivran-mac/files/$sha.br"
printf '{}\n' > "$tmp/www/updates/kivran-mac/latest.json"
# Debian's relative module paths resolve against the prefix.
ln -s /usr/lib/nginx/modules "$tmp/modules"

write_conf() {  # listen address
  local site=$server
  site=${site//"listen 443 ssl http2;"/"listen $1 ssl http2;"}
  site=${site//"/etc/ssl/certs/downloads.example.com.pem"/"$tmp/server.pem"}
  site=${site//"/etc/ssl/private/downloads.example.com.key"/"$tmp/server.key"}
  site=${site//"root /srv/www;"/"root $tmp/www;"}
  # The parts of Debian's nginx.conf the block relies on, with every path in our folder.
  cat > "$tmp/nginx.conf" <<CONF
include $modules/*.conf;
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections 64; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log $tmp/access.log;
  client_body_temp_path $tmp/temp/body;
  proxy_temp_path $tmp/temp/proxy;
  fastcgi_temp_path $tmp/temp/fastcgi;
  uwsgi_temp_path $tmp/temp/uwsgi;
  scgi_temp_path $tmp/temp/scgi;
$site
}
CONF
}

write_conf "443"
"$nginx" -t -p "$tmp/" -c "$tmp/nginx.conf" -e "$tmp/error.log" 2> "$tmp/test.out" || { cat "$tmp/test.out"; fail "nginx -t refuses the example"; }
echo "ok: nginx -t accepts the example"

# It starts and serves: on a free loopback port in place of 443.
port=""
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  candidate=$((20000 + (RANDOM % 20000)))
  write_conf "127.0.0.1:$candidate"
  : > "$tmp/error.log"
  "$nginx" -p "$tmp/" -c "$tmp/nginx.conf" -e "$tmp/error.log" &
  nginx_pid=$!
  for _ in $(seq "$(scaled 50)"); do
    if ! kill -0 "$nginx_pid" 2>/dev/null; then wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""; break; fi
    if curl -s -o /dev/null --cacert "$tmp/server.pem" "https://localhost:$candidate/"; then port=$candidate; break; fi
    sleep 0.1
  done
  if [ -n "$port" ]; then break; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""; fi
  grep -q "in use" "$tmp/error.log" || fail "nginx did not start: $(tail -3 "$tmp/error.log")"
done
[ -n "$port" ] || fail "no free port for nginx"
base=https://localhost:$port/updates/kivran-mac
headers=$(curl -s -D - -o "$tmp/body" --cacert "$tmp/server.pem" -H "Accept-Encoding: br" "$base/files/$sha")
grep -qi "^content-encoding: br" <<< "$headers" || fail "no brotli copy sent: $headers"
[ "$(cat "$tmp/body")" = "brotli" ] || fail "the body is not the .br copy"
grep -qi "^cache-control: public, max-age=31536000, immutable" <<< "$headers" || fail "store file cache header: $headers"
headers=$(curl -s -D - -o /dev/null --cacert "$tmp/server.pem" "$base/latest.json")
grep -qi "^cache-control: no-cache" <<< "$headers" || fail "latest.json cache header: $headers"
echo "ok: the example serves the store's brotli copy and latest.json"

# --- extraCAFile replaces the system's CA list: the sample app's --ca. With another CA's file the
# server is refused without a look into the system's CA folder; with the server's own, the check
# gets through to latest.json (whose {} is then refused as unsigned).
mkdir -p "$tmp/Q.app/Contents/MacOS"
cp "$app_exe" "$tmp/Q.app/Contents/MacOS/Quorvelle"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n<key>CFBundleShortVersionString</key><string>1.0</string>\n</dict>\n</plist>\n' \
  > "$tmp/Q.app/Contents/Info.plist"
"$release_tool" channel --app "$tmp/Q.app" --product kivran-mac --source "https://localhost:$port/updates/" > /dev/null
# Another subject than the server's, so that the server's issuer must be looked for elsewhere.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/other.key" -out "$tmp/other.pem" \
  -days 2 -subj "/CN=Another test CA" 2>/dev/null
checked=$("$tmp/Q.app/Contents/MacOS/Quorvelle" --check --ca "$tmp/server.pem" 2>&1 || true)
grep -q "update check: signature_invalid" <<< "$checked" || fail "the app with the server's CA file: $checked"
if [ -x /usr/bin/strace ] && /usr/bin/strace -o /dev/null true 2> /dev/null; then
  checked=$(/usr/bin/strace -f -e trace=openat,newfstatat,stat -o "$tmp/trace" \
    "$tmp/Q.app/Contents/MacOS/Quorvelle" --check --ca "$tmp/other.pem" 2>&1 || true)
  grep -q "SSL certificate problem" <<< "$checked" || fail "the app with another CA file: $checked"
  if grep -q "/etc/ssl/certs" "$tmp/trace"; then fail "the app looked for CAs in /etc/ssl/certs beside its CA file"; fi
  echo "ok: an extra CA file is the only CA list the app trusts"
else
  echo "ok: the app trusts its extra CA file (strace unavailable: the system CA folder not watched)"
fi
