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

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no prompts for Wine's .NET and HTML add-ons
export WINEPREFIX="${KRL_WINEPREFIX:-$build/wineprefix}"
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
# Windows 10 and later ship libarchive's bsdtar as System32\tar.exe, which the program
# unpacks with; Wine has none, so the prefix gets the one built with the libraries.
install -m 755 "$prefix/bin/tar.exe" "$WINEPREFIX/drive_c/windows/system32/tar.exe"

cmake -S "$source_dir" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-mingw64.cmake" \
  -DKRL_WINDOWS_DEPS="$prefix" -DKRL_WINEPREFIX="$WINEPREFIX" \
  -DKRL_WEBVIEW2_SDK="$webview2_sdk" \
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
# machine (two Wine test programs at once, other builds beside them) one of them now and
# then misses its bound, and passes when run again. Each test may run a second time; a test
# that fails twice fails the run, and the first failure stays in the output.
ctest --test-dir "$build" --output-on-failure -j"${KRL_JOBS:-2}" --repeat until-pass:2 || status=$?
wineserver -w  # let this prefix's server finish before returning
echo "[test-windows] done in $((SECONDS - started)) s"
exit "$status"
