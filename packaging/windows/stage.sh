#!/usr/bin/env bash
# Puts the files that every Windows installer carries into one folder, the same bytes for
# the NSIS setup and the MSI: krl.exe and the window program stripped (and, with
# KRL_SIGN_CERT set, Authenticode-signed by sign.sh, after stripping, which would drop a
# signature), Microsoft's WebView2Loader.dll as the SDK ships it (signed by Microsoft), and
# the icon.
#
#   packaging/windows/stage.sh BUILD_DIR DIR
#
# DIR then holds krl.exe, and when the build has the window program also window.exe and
# WebView2Loader.dll, and kavrel-plugins-manager.ico. Exits 1 when the build has no
# krl.exe, the window has no loader beside it, or a signature does not verify.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
dir=$2
here=$(cd "$(dirname "$0")" && pwd)
strip=x86_64-w64-mingw32-strip
krl="$build/src/cli/krl.exe"
[ -f "$krl" ] || { echo "stage: the build has no krl.exe" >&2; exit 1; }
mkdir -p "$dir"
"$strip" -o "$dir/krl.exe" "$krl"
window=$( (find "$build/src/shell" -maxdepth 3 -iname '*plugins*manager*.exe' 2>/dev/null || true) | head -n 1)
if [ -n "$window" ]; then
  # The window program loads the WebView2 loader from its own folder; the build puts it there.
  loader="$(dirname "$window")/WebView2Loader.dll"
  [ -f "$loader" ] || { echo "stage: no WebView2Loader.dll beside $window" >&2; exit 1; }
  "$strip" -o "$dir/window.exe" "$window"
  cp "$loader" "$dir/WebView2Loader.dll"
fi
cp "$here/kavrel-plugins-manager.ico" "$dir/"
if [ -n "${KRL_SIGN_CERT:-}" ]; then
  "$here/sign.sh" "$dir"/*.exe
fi
