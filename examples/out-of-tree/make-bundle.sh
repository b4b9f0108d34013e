#!/usr/bin/env bash
# Assembles Notely.app from a built Notely and the installed module's tools:
#
#   make-bundle.sh OUT/Notely.app VERSION NOTELY_EXE PREFIX SOURCE_URL
#
#   Contents/Info.plist                      from Info.plist.in, with VERSION
#   Contents/MacOS/Notely                    the app
#   Contents/Helpers/QuorvelleUpdater        the helper tool of the installed module (PREFIX/bin)
#   Contents/Resources/update-channel.json   product notely and SOURCE_URL (QuorvelleRelease channel)
#
# On macOS the release build would code-sign the bundle after this.
set -euo pipefail
out=$1 version=$2 exe=$3 prefix=$4 source=$5
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$out"
mkdir -p "$out/Contents/MacOS" "$out/Contents/Helpers" "$out/Contents/Resources"
sed "s/@VERSION@/$version/" "$here/Info.plist.in" > "$out/Contents/Info.plist"
install -m 755 "$exe" "$out/Contents/MacOS/Notely"
install -m 755 "$prefix/bin/QuorvelleUpdater" "$out/Contents/Helpers/QuorvelleUpdater"
"$prefix/bin/QuorvelleRelease" channel --app "$out" --product notely --source "$source" > /dev/null
