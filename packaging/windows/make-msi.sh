#!/usr/bin/env bash
# Makes the Windows Installer package "Kavrel-Plugins-Manager.msi" with wixl (msitools) from
# a Windows build tree, with the same files as the NSIS setup (packaging/windows/stage.sh).
#
#   packaging/windows/make-msi.sh BUILD_DIR OUTPUT_FILE     prints the package's path
#
# The ProductCode is derived from the version (a name-based UUID under the UpgradeCode), so
# a rebuild of one version keeps its code and each version has its own, as MajorUpgrade
# needs. With KRL_SIGN_CERT set, the programs and the package itself are Authenticode-signed
# (packaging/windows/sign.sh) and the script fails when a signature does not verify.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUTPUT_FILE" >&2; exit 2; }
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
version=$(sed -n 's/^KRL_VERSION:STRING=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "make-msi: $build is not a configured build tree" >&2; exit 1; }
upgrade_code=$(sed -n 's/.*UpgradeCode="\([0-9A-F-]*\)".*/\1/p' "$here/installer.wxs")
product_code=$(python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
  "$upgrade_code" "$version")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/stage.sh" "$build" "$work/stage"
printf 'msi\r\n' >"$work/stage/installed-by-package"
window=0
[ -f "$work/stage/window.exe" ] && window=1
mkdir -p "$(dirname "$2")"
output=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
# wixl finds the files by paths relative to the folder it runs in.
(cd "$work" && wixl -a x64 -D Version="$version" -D ProductCode="$product_code" -D Stage=stage -D Window="$window" \
  -o package.msi "$here/installer.wxs") >&2
[ -z "${KRL_SIGN_CERT:-}" ] || "$here/sign.sh" "$work/package.msi"
mv -f "$work/package.msi" "$output"
echo "$output"
