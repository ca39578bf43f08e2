#!/usr/bin/env bash
# The MSI under Wine's msiexec, built and Authenticode-signed as a release makes it (with a
# code-signing certificate made for this run): the UpgradeCode is the one the product
# shipped with and the same in two versions, each version has its own ProductCode, both
# packages verify; without the WebView2 Runtime the install is refused and changes nothing;
# with the runtime's key planted, `msiexec /i … /qn` installs the programs, the package
# marker and the Start-menu entry with an Apps & features entry under the ProductCode, and
# the installed krl.exe does not replace itself (not even with the setup's uninstaller
# beside it), and the setup refuses to install over it; the newer package upgrades in place, an older one is refused, and
# `msiexec /x … /qn` removes everything. Every msiexec that should succeed exits 0.
#
#   windows_msi_test.sh BUILD_DIR WINEPREFIX
set -uo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check.sh"
export WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine_prefix_ready || { echo "FAIL the Wine prefix $WINEPREFIX cannot be made" >&2; exit 1; }
version=$(sed -n 's/^KRL_VERSION:STRING=//p' "$build/CMakeCache.txt")
# The UpgradeCode of the first MSI release. Changing it makes every later MSI install beside
# the old one instead of upgrading it: this test fails when it changes.
shipped_upgrade_code='{7E0C3A52-6F4B-4C1E-9D85-2B1F0A6C9E41}'

openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=Kavrel Audio (test)/O=Kavrel Audio" \
  -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=codeSigning \
  -keyout "$scratch/sign-key.pem" -out "$scratch/sign-cert.pem" 2>/dev/null || { echo "FAIL openssl" >&2; exit 1; }
export KRL_SIGN_CERT=$scratch/sign-cert.pem KRL_SIGN_KEY=$scratch/sign-key.pem KRL_SIGN_CAFILE=$scratch/sign-cert.pem
sign=$here/../../packaging/windows/sign.sh
make_msi=$here/../../packaging/windows/make-msi.sh

# The newer version: the same programs, in a build tree that says it is the next version
# (the MSI's version is what the upgrade goes by).
IFS=. read -r v1 v2 v3 <<<"$version"
newer="$v1.$v2.$((${v3:-0} + 1))"
newer_build=$scratch/build-$newer
mkdir -p "$newer_build/src/cli" "$newer_build/src/shell"
sed "s/^KRL_VERSION:STRING=.*/KRL_VERSION:STRING=$newer/" "$build/CMakeCache.txt" >"$newer_build/CMakeCache.txt"
ln -s "$build/src/cli/krl.exe" "$newer_build/src/cli/krl.exe"
window_built=0
if [ -f "$build/src/shell/kavrel-plugins-manager.exe" ]; then
  window_built=1
  ln -s "$build/src/shell/kavrel-plugins-manager.exe" "$build/src/shell/WebView2Loader.dll" "$newer_build/src/shell/"
fi

old_msi=$("$make_msi" "$build" "$scratch/old/Kavrel-Plugins-Manager.msi" 2>"$scratch/wixl.log") ||
  { cat "$scratch/wixl.log" >&2; echo "FAIL make-msi $version" >&2; exit 1; }
new_msi=$("$make_msi" "$newer_build" "$scratch/new/Kavrel-Plugins-Manager.msi" 2>"$scratch/wixl.log") ||
  { cat "$scratch/wixl.log" >&2; echo "FAIL make-msi $newer" >&2; exit 1; }
echo "packages: $(stat -c %s "$old_msi") and $(stat -c %s "$new_msi") bytes"

property() { msiinfo export "$1" Property | tr -d '\r' | sed -n "s/^$2\t//p"; }
check "the UpgradeCode is the one the product shipped with" [ "$(property "$old_msi" UpgradeCode)" = "$shipped_upgrade_code" ]
check "and the same in the newer version" [ "$(property "$new_msi" UpgradeCode)" = "$shipped_upgrade_code" ]
old_code=$(property "$old_msi" ProductCode)
new_code=$(property "$new_msi" ProductCode)
check "each version has its own ProductCode" [ -n "$old_code" -a -n "$new_code" -a "$old_code" != "$new_code" ]
check "a rebuild of a version keeps its ProductCode" \
  [ "$(property "$("$make_msi" "$build" "$scratch/again.msi" 2>/dev/null)" ProductCode)" = "$old_code" ]
check "the package installs per machine" [ "$(property "$old_msi" ALLUSERS)" = 1 ]
check "both packages are signed and verify" bash -c '"$1" --verify "$2" "$3" >/dev/null 2>&1' _ "$sign" "$old_msi" "$new_msi"
KRL_SIGN_CERT= "$make_msi" "$build" "$scratch/unsigned.msi" >/dev/null 2>&1
check "an unsigned package does not verify" bash -c '! "$1" --verify "$2" >/dev/null 2>&1' _ "$sign" "$scratch/unsigned.msi"

unix_path() { winepath -u "$1" 2>/dev/null; }
folder=$(unix_path 'C:\Program Files\Kavrel\Plugins Manager')
arp='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
arp_value() { wine reg query "$arp\\$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }
no_arp() { ! wine reg query "$arp\\$1" >/dev/null 2>&1; }
# Wine's msiexec puts a per-machine package's Start-menu entries into the account's Start
# menu; Windows puts them into the one of all accounts. Either counts here.
start_entry() {
  local f
  for f in 'C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Kavrel' \
           "$(wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')\\Microsoft\\Windows\\Start Menu\\Programs\\Kavrel"; do
    [ -f "$(unix_path "$f")/Kavrel Plugins Manager.lnk" ] && return 0
  done
  return 1
}
msiexec() { local action=$1 package; package=$(winepath -w "$2"); shift 2; wine msiexec "$action" "$package" "$@" >/dev/null 2>&1; }
not() { ! "$@"; }
status_is() { local want=$1; shift; "$@" >/dev/null 2>&1; [ $? -eq "$want" ]; }
runtime_key='HKLM\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
remove_runtime() { wine reg delete "$runtime_key" /f >/dev/null 2>&1; true; }
cleanup_steps+=("remove_runtime" "msiexec /x '$new_msi' /qn" "msiexec /x '$old_msi' /qn" "wineserver -w")

# Left from an earlier run (of this test or the setup's), an installed copy would hide what
# the package does.
remove_runtime
msiexec /x "$old_msi" /qn
msiexec /x "$new_msi" /qn
[ -f "$folder/uninstall.exe" ] && { wine "$folder/uninstall.exe" /S; wait_for 30 test ! -e "$folder/uninstall.exe"; }

if [ "$window_built" -eq 1 ]; then
  check "without the WebView2 Runtime the install is refused" not msiexec /i "$old_msi" /qn
  check "and installs nothing" test ! -e "$folder"
  check "and registers nothing" no_arp "$old_code"
  wine reg add "$runtime_key" /v pv /d 120.0.2210.144 /f >/dev/null 2>&1
fi

check "msiexec /i /qn installs (exit 0)" msiexec /i "$old_msi" /qn
check "the programs and the package marker are in Program Files" \
  test -f "$folder/krl.exe" -a -f "$folder/installed-by-package" -a -f "$folder/kavrel-plugins-manager.ico"
check_output "the installed krl.exe gives its version" "$version" bash -c 'wine "$1" --version | tr -d "\r"' _ "$folder/krl.exe"
if [ "$window_built" -eq 1 ]; then
  check "the window program and its loader are beside it" test -f "$folder/Kavrel Plugins Manager.exe" -a -f "$folder/WebView2Loader.dll"
  check "the installed window program is signed and verifies" "$sign" --verify "$folder/Kavrel Plugins Manager.exe"
  check "the Start-menu entry" start_entry
fi
check "the installed krl.exe is signed and verifies" "$sign" --verify "$folder/krl.exe"
check "Apps & features has the entry under the ProductCode" [ "$(arp_value "$old_code" DisplayVersion)" = "$version" ]
check "with the publisher" [ "$(arp_value "$old_code" Publisher)" = "Kavrel Audio" ]
check "removed through Windows Installer" [ "$(arp_value "$old_code" UninstallString)" = "MsiExec.exe /X$old_code" ]
check_output "the MSI's copy does not replace itself" "false" bash -c 'wine "$1" invoke can_self_update | tr -d "\r"' _ "$folder/krl.exe"
# As if the setup program had been run into the same folder: its uninstaller beside the
# programs must not make the manager update behind Windows Installer.
cp "$folder/krl.exe" "$folder/uninstall.exe"
check_output "not even with the setup's uninstaller beside it" "false" \
  bash -c 'wine "$1" invoke can_self_update | tr -d "\r"' _ "$folder/krl.exe"
rm -f "$folder/uninstall.exe"

# The setup run over the MSI's copy refuses (exit 5) and changes nothing.
setup=$("$here/../../packaging/windows/make-installer.sh" "$build" "$scratch/Kavrel-Plugins-Manager-setup.exe" 2>/dev/null)
before=$(tree_digest "$folder")
check "the setup refuses to install over the MSI's copy (status 5)" status_is 5 wine "$setup" /S
check "and changes nothing there" [ "$(tree_digest "$folder")" = "$before" ]
check "nor registers itself" not wine reg query "$arp\\KavrelPluginsManager"

check "the newer package upgrades (exit 0)" msiexec /i "$new_msi" /qn
check "Apps & features shows the newer version" [ "$(arp_value "$new_code" DisplayVersion)" = "$newer" ]
check "and no longer the older one" no_arp "$old_code"
check "the programs are still there" test -f "$folder/krl.exe" -a -f "$folder/installed-by-package"
check "the older package is refused once the newer one is installed" not msiexec /i "$old_msi" /qn
check "and the newer one stays" [ "$(arp_value "$new_code" DisplayVersion)" = "$newer" ]

check "msiexec /x /qn removes it (exit 0)" msiexec /x "$new_msi" /qn
check "the folder is gone" test ! -e "$folder" -a ! -e "$(dirname "$folder")"
[ "$window_built" -eq 1 ] && check "the Start-menu entry is gone" not start_entry
check "the Apps & features entry is gone" no_arp "$new_code"
finish
