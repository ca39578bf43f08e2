#!/usr/bin/env bash
# Builds krl.exe, the window program kavrel-plugins-manager.exe and the test programs for
# 64-bit Windows with mingw-w64 into build-windows/, then runs the tests under Wine through
# CTest (the toolchain makes Wine the cross-compiling emulator). The libraries come from
# scripts/build-windows-deps.sh, built once per machine into its cache; the WebView2 SDK
# from scripts/fetch-webview2-sdk.sh. Wine runs quietly in a private prefix
# (build-windows/wineprefix, or KRL_WINEPREFIX) and needs no display.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir="$PWD"
build="${KRL_WINDOWS_BUILD:-$source_dir/build-windows}"

started=$SECONDS
prefix="$(scripts/build-windows-deps.sh | tail -n 1)"
echo "[test-windows] libraries ready in $((SECONDS - started)) s: $prefix"
webview2_sdk="$(scripts/fetch-webview2-sdk.sh | tail -n 1)"
# The installer test runs the update's starter script with the build machine's PowerShell.
pwsh="$(bash scripts/fetch-powershell.sh | tail -n 1)"

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no prompts for Wine's .NET and HTML add-ons
export WINEPREFIX="${KRL_WINEPREFIX:-$build/wineprefix}"
# Wine's Recycle Bin is the desktop trash of the Unix side (under XDG_DATA_HOME), where the
# tests' removed presets would pile up in the account's own trash: it is kept in the build
# folder instead, emptied on every run.
export XDG_DATA_HOME="$build/wine-data"
rm -rf "$XDG_DATA_HOME"
mkdir -p "$build"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "[test-windows] creating the Wine prefix $WINEPREFIX"
  wine wineboot --init >/dev/null 2>&1 || true
  wineserver -w
fi
# Wine's display-less graphics driver: windows and message boxes exist (the window
# program's tests find and answer its message box) without an X display.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
wineserver -w
# The program unpacks in process (libarchive), so no tar.exe is put into the prefix; one left
# there by an older run is removed, so that nothing can lean on it.
rm -f "$WINEPREFIX/drive_c/windows/system32/tar.exe"

cmake -S "$source_dir" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-mingw64.cmake" \
  -DKRL_WINDOWS_DEPS="$prefix" -DKRL_WINEPREFIX="$WINEPREFIX" \
  -DKRL_WEBVIEW2_SDK="$webview2_sdk" -DKRL_PWSH="$pwsh" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRL_BUILD_WINDOW=ON -DKRL_BUILD_DEVSERVER=OFF >/dev/null
nice -n 19 cmake --build "$build" -j"${KRL_JOBS:-2}"

# The program itself, as a script on Windows would call it.
state="$(wine "$build/src/cli/krl.exe" invoke state)"
echo "[test-windows] krl.exe invoke state: $state"
case "$state" in
  *'"platform":"windows"'*) ;;
  *) echo "[test-windows] krl.exe did not report the windows platform" >&2; exit 1 ;;
esac

window="$build/src/shell/kavrel-plugins-manager.exe"
stripped="$(mktemp)"
x86_64-w64-mingw32-strip -o "$stripped" "$window"
echo "[test-windows] window program: $(stat -c %s "$window") bytes ($(stat -c %s "$stripped") stripped)"
rm -f "$stripped"

status=0
# A few tests bound how long a cancel or a progress report may take; under Wine on a busy
# machine one of them now and then misses its bound and passes when run again. Such a test
# ended with Google Test's verdict: it gets one more run, and fails the run if it fails again.
# A test that ended without a verdict (the process vanished, crashed or timed out) is no
# timing miss and fails the run at once, as it does on Linux, unless it printed nothing at
# all: then Wine never reached the test program's first line (now and then a process of a
# busy prefix ends at its start, without a word), so none of the program ran, and it too
# gets one more run.
ctest --test-dir "$build" --output-on-failure -j"${KRL_JOBS:-2}" || status=$?
if [ "$status" -ne 0 ]; then
  log="$build/Testing/Temporary/LastTest.log"
  failed="$build/Testing/Temporary/LastTestsFailed.log"
  # Each failed test's name, and whether its output holds Google Test's verdict on it.
  mapfile -t verdicts < <(cut -d: -f2- "$failed" | while read -r name; do
    # found: Google Test's verdict on it; empty: its output held not one line.
    outcome=$(awk -v t="$name" '
        $0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); inside = ($0 == t); next }
        inside && index($0, "[  FAILED  ] " t " (") == 1 { found = 1 }
        inside && $0 == "Output:" { output = 1; lines = -1; next }
        inside && output && $0 == "<end of output>" { output = 0; if (lines <= 0) empty = 1 }
        inside && output { lines++ }
        END { print (found ? "verdict" : empty ? "unstarted" : "vanished") }' "$log")
    echo "$outcome $name"
  done)
  retry=()
  vanished=0
  for line in "${verdicts[@]}"; do
    case "$line" in
      verdict\ *) retry+=("${line#verdict }") ;;
      unstarted\ *)
        echo "[test-windows] ${line#unstarted } printed nothing (Wine did not start it): it runs once more" >&2
        retry+=("${line#unstarted }") ;;
      *) echo "[test-windows] ${line#vanished } ended without a verdict: it fails the run" >&2; vanished=1 ;;
    esac
  done
  if [ "$vanished" -eq 0 ] && [ "${#retry[@]}" -gt 0 ]; then
    pattern="$(printf '%s\n' "${retry[@]}" | sed 's/[][\.*^$+?(){}|/]/\\&/g' | paste -sd '|')"
    echo "[test-windows] once more: ${retry[*]}"
    status=0
    ctest --test-dir "$build" --output-on-failure -R "^($pattern)\$" || status=$?
  fi
fi
wineserver -w  # let this prefix's server finish before returning
echo "[test-windows] done in $((SECONDS - started)) s"
exit "$status"
