#!/usr/bin/env bash
# The Windows installer under Wine, built and Authenticode-signed as a release makes it
# (with a code-signing certificate made for this run): the setup and the three programs it
# installs (krl.exe, the window, the uninstaller NSIS writes at install time) verify with
# osslsigncode; without the WebView2 Runtime (Wine has none) the setup stops before copying
# with exit code 4 and a log line, and with the runtime's registry keys planted (for this
# account, then for the machine) it installs; a silent install into Program Files with the
# "uninstall.exe" marker, a Start-menu entry and an entry in Apps & features; krl.exe from
# the installed folder may replace itself; an update with /P /UPDATE over a damaged copy
# restores it and keeps the user's data, and an older setup's /UPDATE is refused (exit code
# 6); /UPDATE without an installed copy fails; the update's starter (the manager's own
# PowerShell script, run with the build machine's pwsh) that runs a failing setup leaves the
# reason for the installed krl.exe to show once and starts the installed window again; the
# uninstaller refuses (exit code 3) while the manager runs, then removes the files, the
# marker, the entries.
#
#   windows_installer_test.sh BUILD_DIR WINEPREFIX [PWSH]
set -uo pipefail
build=$1
pwsh=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check.sh"
export WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine_prefix_ready || { echo "FAIL the Wine prefix $WINEPREFIX cannot be made" >&2; exit 1; }
version=$(sed -n 's/^KRL_VERSION:STRING=//p' "$build/CMakeCache.txt")

# A throw-away code-signing certificate: made here, never stored.
openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=Kavrel Audio (test)/O=Kavrel Audio" \
  -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=codeSigning \
  -keyout "$scratch/sign-key.pem" -out "$scratch/sign-cert.pem" 2>/dev/null || { echo "FAIL openssl" >&2; exit 1; }
export KRL_SIGN_CERT=$scratch/sign-cert.pem KRL_SIGN_KEY=$scratch/sign-key.pem KRL_SIGN_CAFILE=$scratch/sign-cert.pem
sign=$here/../../packaging/windows/sign.sh
setup=$("$here/../../packaging/windows/make-installer.sh" "$build" "$scratch/Kavrel-Plugins-Manager-setup.exe") ||
  { echo "FAIL makensis" >&2; exit 1; }
echo "installer: $(stat -c %s "$setup") bytes"
signed() { "$sign" --verify "$1" >/dev/null 2>&1; }
check "the setup is signed and verifies" signed "$setup"
check "an unsigned program does not verify" bash -c '! "$1" --verify "$2" >/dev/null 2>&1' _ "$sign" "$build/src/cli/krl.exe"
# Signatures that do not verify against the release's roots fail the build of the setup.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Somebody else" -keyout "$scratch/other-key.pem" \
  -out "$scratch/other-cert.pem" 2>/dev/null
check "a setup whose signatures do not chain to the given roots is not made" bash -c \
  'KRL_SIGN_CAFILE="$3" "$1" "$2" "$4/unverified-setup.exe" >/dev/null 2>&1; [ $? -ne 0 ] && [ ! -e "$4/unverified-setup.exe" ]' \
  _ "$here/../../packaging/windows/make-installer.sh" "$build" "$scratch/other-cert.pem" "$scratch"

# The progress window of /P needs a display.
cleanup_steps+=("wineserver -k")  # before the display goes
[ -n "${DISPLAY:-}" ] || start_xvfb

unix_path() { winepath -u "$1" 2>/dev/null; }
folder=$(unix_path 'C:\Program Files\Kavrel\Plugins Manager')
start_menu=$(unix_path 'C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Kavrel')
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\KavrelPluginsManager'
appdata=$(unix_path "$(wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')")
registry() { wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"; }

# The WebView2 Runtime as Microsoft documents its detection: the "pv" value of its client
# key, per machine in the 32-bit view of HKLM, per account in HKCU.
runtime_client='Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
machine_runtime='HKLM\SOFTWARE\WOW6432Node\'"$runtime_client"
user_runtime='HKCU\Software\'"$runtime_client"
plant_runtime() { wine reg add "$1" /v pv /d "$2" /f >/dev/null 2>&1; }
remove_runtime() { wine reg delete "$machine_runtime" /f >/dev/null 2>&1; wine reg delete "$user_runtime" /f >/dev/null 2>&1; true; }
cleanup_steps=("remove_runtime" "${cleanup_steps[@]}")  # the prefix's other tests expect no runtime
temp=$(unix_path "$(wine cmd /c 'echo %TEMP%' 2>/dev/null | tr -d '\r')")
log="$temp/Kavrel-Plugins-Manager-setup.log"
# The uninstaller's exit code reaches its caller only when it runs in place (_?=FOLDER, the
# rest of the command line, unquoted); Wine quotes an argument with blanks, so a batch file
# gives the exact line.
printf '@"C:\\Program Files\\Kavrel\\Plugins Manager\\uninstall.exe" /S _?=C:\\Program Files\\Kavrel\\Plugins Manager\r\n@exit /b %%errorlevel%%\r\n' \
  >"$scratch/uninstall-in-place.bat"
status_is() { local want=$1; shift; "$@" >/dev/null 2>&1; [ $? -eq "$want" ]; }
uninstall_in_place() { wine cmd /c "$(winepath -w "$scratch/uninstall-in-place.bat")" >/dev/null 2>&1; }

# A copy left by an earlier run of this test would hide what the installer does.
remove_runtime
[ -x "$folder/uninstall.exe" ] && { wine "$folder/uninstall.exe" /S; wait_for 30 test ! -e "$folder/uninstall.exe"; }
rm -f "$log"

check "/UPDATE without an installed copy fails (status 2)" bash -c 'wine "$1" /S /UPDATE; [ $? -eq 2 ]' _ "$setup"
check "and installs nothing" test ! -e "$folder/krl.exe"

if [ -f "$build/src/shell/kavrel-plugins-manager.exe" ]; then
  check "without the WebView2 Runtime a silent install stops (status 4)" bash -c 'wine "$1" /S; [ $? -eq 4 ]' _ "$setup"
  check "before copying anything" test ! -e "$folder"
  check "and says why in the log" grep -q 'the Microsoft Edge WebView2 Runtime is not installed' "$log"
  plant_runtime "$machine_runtime" 0.0.0.0
  check "a runtime key with version 0.0.0.0 counts as missing" bash -c 'wine "$1" /S; [ $? -eq 4 ]' _ "$setup"
  wine reg delete "$machine_runtime" /f >/dev/null 2>&1
  plant_runtime "$user_runtime" 120.0.2210.144
fi
check "with the runtime installed for this account, a silent install (/S) succeeds" wine "$setup" /S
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
for program in krl.exe "Kavrel Plugins Manager.exe" uninstall.exe; do
  [ -f "$folder/$program" ] && check "the installed $program is signed and verifies" signed "$folder/$program"
done
check "Apps & features lists the version" [ "$(registry DisplayVersion)" = "$version" ]
check "Apps & features knows the folder" [ "$(registry InstallLocation)" = 'C:\Program Files\Kavrel\Plugins Manager' ]

# The user's data, and an installed program that differs from the new one.
mkdir -p "$appdata/Kavrel/Plugins Manager"
echo '{"server":"https://api.kavrel.audio","email":"me@example.org","token":"kept"}' >"$appdata/Kavrel/Plugins Manager/session.json"
session_before=$(sha256sum <"$appdata/Kavrel/Plugins Manager/session.json")
echo "an older program" >"$folder/krl.exe"
# The runtime now for the machine only (where an administrator's deployment puts it).
wine reg delete "$user_runtime" /f >/dev/null 2>&1
plant_runtime "$machine_runtime" 120.0.2210.144
check "the update the manager starts (/P /UPDATE /R) succeeds" wine "$setup" /P /UPDATE /R
check_output "it replaced the installed program" "$version" bash -c 'wine "$1" --version | tr -d "\r"' _ "$folder/krl.exe"
check "the user's data is kept" [ "$(sha256sum <"$appdata/Kavrel/Plugins Manager/session.json")" = "$session_before" ]

# An older signed setup in the place of the one the manager verified: /UPDATE refuses to go
# back (the same programs, in a build tree that says it is version 0.0.0).
older_build=$scratch/build-0.0.0
mkdir -p "$older_build/src/cli" "$older_build/src/shell"
sed 's/^KRL_VERSION:STRING=.*/KRL_VERSION:STRING=0.0.0/' "$build/CMakeCache.txt" >"$older_build/CMakeCache.txt"
ln -s "$build/src/cli/krl.exe" "$older_build/src/cli/krl.exe"
[ -f "$build/src/shell/kavrel-plugins-manager.exe" ] &&
  ln -s "$build/src/shell/kavrel-plugins-manager.exe" "$build/src/shell/WebView2Loader.dll" "$older_build/src/shell/"
older_setup=$("$here/../../packaging/windows/make-installer.sh" "$older_build" "$scratch/older/Kavrel-Plugins-Manager-setup.exe")
rm -f "$log"
check "an older setup's /UPDATE is refused (status 6)" status_is 6 wine "$older_setup" /S /UPDATE
check "it says why in the log" grep -q "This setup (0.0.0) is older than the installed Kavrel Plugins Manager ($version)" "$log"
check "the installed version stays" [ "$(registry DisplayVersion)" = "$version" ]
check_output "and the installed program" "$version" bash -c 'wine "$1" --version | tr -d "\r"' _ "$folder/krl.exe"
# /R starts the window program as the user. Under Wine, with no WebView2 runtime, it waits
# in its "could not start" message box; it is ended by its process id so that the
# uninstaller can remove it.
installed_window_pid() {
  local p
  for p in /proc/[0-9]*; do
    tr '\0' '\n' 2>/dev/null <"$p/cmdline" | grep -qF 'Kavrel Plugins Manager.exe' || continue
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    echo "${p#/proc/}"
    return 0
  done
  return 1
}
if [ -f "$build/src/shell/kavrel-plugins-manager.exe" ]; then
  window_running() { installed_window_pid >/dev/null; }
  check "the update started the window program (/R)" wait_for 60 window_running
  rm -f "$log"
  check "the uninstaller refuses while the manager runs (status 3)" status_is 3 uninstall_in_place
  check "and removes nothing" test -f "$folder/krl.exe" -a -f "$folder/Kavrel Plugins Manager.exe" -a -f "$folder/uninstall.exe"
  check "it says why in the log" grep -q 'Kavrel Plugins Manager is running: close it, then remove it again' "$log"
  if pid=$(installed_window_pid); then
    kill "$pid"
    wait_for 30 bash -c '! kill -0 "$1" 2>/dev/null' _ "$pid"
  fi

  # The update as the manager starts it: its starter runs a setup that fails (the older one
  # refuses /P /UPDATE with code 6), leaves the reason where the installed krl.exe looks for
  # it, and starts the installed window again. pwsh runs the Windows program's own script;
  # the setup and the window run under Wine through two small shims.
  if [ -n "$pwsh" ]; then
    update_folder="$temp/kavrel-plugins-manager-update"
    rm -rf "$update_folder"
    mkdir -p "$update_folder"
    # /S besides what the starter passes: with /P alone the setup shows its refusal in a
    # message box, which would wait for a click here.
    printf '#!/bin/sh\nexec wine "%s" "$@" /S\n' "$older_setup" >"$update_folder/Kavrel-Plugins-Manager-setup"
    printf '#!/bin/sh\nexec wine "%s"\n' "$folder/Kavrel Plugins Manager.exe" >"$scratch/window-shim"
    chmod 755 "$update_folder/Kavrel-Plugins-Manager-setup" "$scratch/window-shim"
    script=$(wine "$build/tests/krl-starter-script.exe" "$update_folder/Kavrel-Plugins-Manager-setup" \
      "$update_folder/update-failed" "$scratch/window-shim" | tr -d '\r')
    said=$("$pwsh" -NoProfile -NonInteractive -EncodedCommand "$script" 2>"$scratch/starter.err" | head -n 1)
    check "the starter says the setup runs" [ "$said" = started ]
    check "the setup was the failing one (status 6), and its reason is left for the manager" \
      grep -qxF 'the downloaded setup is older than the installed copy; nothing was changed' "$update_folder/update-failed"
    check "the starter starts the installed window again" wait_for 60 window_running
    check_output "the installed krl.exe shows the reason" \
      '"the downloaded setup is older than the installed copy; nothing was changed"' \
      bash -c 'wine "$1" invoke update_note | tr -d "\r"' _ "$folder/krl.exe"
    check_output "once" "null" bash -c 'wine "$1" invoke update_note | tr -d "\r"' _ "$folder/krl.exe"
    check "the installed version stays" [ "$(registry DisplayVersion)" = "$version" ]
    if pid=$(installed_window_pid); then
      kill "$pid"
      wait_for 30 bash -c '! kill -0 "$1" 2>/dev/null' _ "$pid"
    fi
    rm -rf "$update_folder"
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
