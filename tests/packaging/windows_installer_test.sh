#!/usr/bin/env bash
# The Windows installer under Wine: a silent install into Program Files with the
# "uninstall.exe" marker, a Start-menu entry and an entry in Apps & features; krl.exe from
# the installed folder may replace itself; an update with /P /UPDATE over a damaged copy
# restores it and keeps the user's data; /UPDATE without an installed copy fails; the
# uninstaller removes the files, the marker, the entries.
#
#   windows_installer_test.sh BUILD_DIR WINEPREFIX
set -uo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check.sh"
export WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
version=$(sed -n 's/^KRL_VERSION:STRING=//p' "$build/CMakeCache.txt")

setup=$("$here/../../packaging/windows/make-installer.sh" "$build" "$scratch/Kavrel-Plugins-Manager-setup.exe") ||
  { echo "FAIL makensis" >&2; exit 1; }
echo "installer: $(stat -c %s "$setup") bytes"

# The progress window of /P needs a display.
cleanup_steps+=("wineserver -k")  # before the display goes
[ -n "${DISPLAY:-}" ] || start_xvfb

unix_path() { winepath -u "$1" 2>/dev/null; }
folder=$(unix_path 'C:\Program Files\Kavrel\Plugins Manager')
start_menu=$(unix_path 'C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Kavrel')
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\KavrelPluginsManager'
appdata=$(unix_path "$(wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')")
registry() { wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"; }

# A copy left by an earlier run of this test would hide what the installer does.
[ -x "$folder/uninstall.exe" ] && { wine "$folder/uninstall.exe" /S; wait_for 30 test ! -e "$folder/uninstall.exe"; }

check "/UPDATE without an installed copy fails (status 2)" bash -c 'wine "$1" /S /UPDATE; [ $? -eq 2 ]' _ "$setup"
check "and installs nothing" test ! -e "$folder/krl.exe"

check "a silent install (/S) succeeds" wine "$setup" /S
check "krl.exe and the uninstall.exe marker are in Program Files" test -f "$folder/krl.exe" -a -f "$folder/uninstall.exe"
check_output "the installed krl.exe gives its version" "$version" bash -c 'wine "$1" --version | tr -d "\r"' _ "$folder/krl.exe"
check_output "the installed copy may replace itself" "true" \
  bash -c 'wine "$1" invoke can_self_update | tr -d "\r"' _ "$folder/krl.exe"
check "a Start-menu entry" test -f "$start_menu/Uninstall Kavrel Plugins Manager.lnk"
if [ -f "$build/src/shell/kavrel-plugins-manager.exe" ]; then
  check "the window program and its WebView2 loader are beside it" \
    test -f "$folder/Kavrel Plugins Manager.exe" -a -f "$folder/WebView2Loader.dll"
  check "the installed loader is the build's" \
    cmp -s "$folder/WebView2Loader.dll" "$build/src/shell/WebView2Loader.dll"
  check "the program has its Start-menu entry" test -f "$start_menu/Kavrel Plugins Manager.lnk"
fi
check "Apps & features lists the version" [ "$(registry DisplayVersion)" = "$version" ]
check "Apps & features knows the folder" [ "$(registry InstallLocation)" = 'C:\Program Files\Kavrel\Plugins Manager' ]

# The user's data, and an installed program that differs from the new one.
mkdir -p "$appdata/Kavrel/Plugins Manager"
echo '{"server":"https://api.kavrel.audio","email":"me@example.org","token":"kept"}' >"$appdata/Kavrel/Plugins Manager/session.json"
session_before=$(sha256sum <"$appdata/Kavrel/Plugins Manager/session.json")
echo "an older program" >"$folder/krl.exe"
check "the update the manager starts (/P /UPDATE /R) succeeds" wine "$setup" /P /UPDATE /R
check_output "it replaced the installed program" "$version" bash -c 'wine "$1" --version | tr -d "\r"' _ "$folder/krl.exe"
check "the user's data is kept" [ "$(sha256sum <"$appdata/Kavrel/Plugins Manager/session.json")" = "$session_before" ]
# /R starts the window program as the user. Under Wine, with no WebView2 runtime, it waits
# in its "could not start" message box; it is ended by its process id so that the
# uninstaller can remove it.
installed_window_pid() {
  local p
  for p in /proc/[0-9]*; do
    tr '\0' '\n' <"$p/cmdline" 2>/dev/null | grep -qF 'Kavrel Plugins Manager.exe' || continue
    tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    echo "${p#/proc/}"
    return 0
  done
  return 1
}
if [ -f "$build/src/shell/kavrel-plugins-manager.exe" ]; then
  window_running() { installed_window_pid >/dev/null; }
  check "the update started the window program (/R)" wait_for 60 window_running
  if pid=$(installed_window_pid); then
    kill "$pid"
    wait_for 30 bash -c '! kill -0 "$1" 2>/dev/null' _ "$pid"
  fi
fi

# The uninstaller copies itself away and removes the folder from there.
check "the uninstaller runs silently" wine "$folder/uninstall.exe" /S
check "it removes the programs, the loader and the marker" wait_for 60 test ! -e "$folder/uninstall.exe" -a ! -e "$folder/krl.exe" \
  -a ! -e "$folder/Kavrel Plugins Manager.exe" -a ! -e "$folder/WebView2Loader.dll"
check "it removes the folder" wait_for 10 test ! -e "$folder"
check "it removes the Start-menu entry" wait_for 30 test ! -e "$start_menu"
no_key() { ! wine reg query "$key" >/dev/null 2>&1; }
check "it removes the entry in Apps & features" wait_for 30 no_key
check "the user's data stays" test -f "$appdata/Kavrel/Plugins Manager/session.json"
rm -rf "$appdata/Kavrel"
finish
