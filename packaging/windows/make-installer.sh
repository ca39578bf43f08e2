#!/usr/bin/env bash
# Makes the Windows installer "Kavrel-Plugins-Manager-setup.exe" with NSIS (makensis)
# from a Windows build tree: krl.exe, and the window program when the build has it.
#
#   packaging/windows/make-installer.sh BUILD_DIR OUTPUT_FILE     prints the installer's path
#
# With KRL_SIGN_CERT set (and the other settings of packaging/windows/sign.sh), every
# program in it is Authenticode-signed: krl.exe and the window program before they are
# packed, the uninstaller while NSIS builds it, and the installer itself; the script fails
# when any of them does not verify. Without it the files stay unsigned (development builds).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUTPUT_FILE" >&2; exit 2; }
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
version=$(sed -n 's/^KRL_VERSION:STRING=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "make-installer: $build is not a configured build tree" >&2; exit 1; }
IFS=. read -r v1 v2 v3 v4 <<<"$version"
numbers="${v1:-0}.${v2:-0}.${v3:-0}.${v4:-0}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/stage.sh" "$build" "$work"
definitions=(-DVERSION="$version" -DVERSION_NUMBERS="$numbers" -DKRL_EXE="$work/krl.exe")
if [ -f "$work/window.exe" ]; then
  definitions+=(-DWINDOW_EXE="$work/window.exe" -DWEBVIEW2_LOADER="$work/WebView2Loader.dll")
fi
# The uninstaller is signed by NSIS's !uninstfinalize step as it is written into the setup.
[ -z "${KRL_SIGN_CERT:-}" ] || definitions+=(-DSIGN_COMMAND="$here/sign.sh")
mkdir -p "$(dirname "$2")"
output=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
makensis -V2 -INPUTCHARSET UTF8 "${definitions[@]}" -DOUTFILE="$output" "$here/installer.nsi" >&2
[ -z "${KRL_SIGN_CERT:-}" ] || "$here/sign.sh" "$output"
echo "$output"
