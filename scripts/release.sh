#!/usr/bin/env bash
# Builds a release of the manager for VERSION and signs it:
#
#   scripts/release.sh [--linux-only] [--build-dir DIR] [--notes TEXT] [SIGNING] VERSION KEYFILE OUTDIR
#
#   OUTDIR/kavrel-plugins-manager_VERSION_amd64.deb       the Debian package
#   OUTDIR/linux/Kavrel-Plugins-Manager-setup              the Linux installer
#   OUTDIR/linux/Kavrel-Plugins-Manager-setup.sig          its signature (128 hexadecimal digits),
#                                                          published beside it: an installation
#                                                          for every account needs it
#   OUTDIR/windows/Kavrel-Plugins-Manager-setup.exe        the Windows installer (NSIS)
#   OUTDIR/windows/Kavrel-Plugins-Manager.msi              the Windows Installer package
#   OUTDIR/winget/                                         the winget manifest of the release
#   OUTDIR/releases.json                                   the release records, as the server
#                                                          serves them under /v1/app, with file
#                                                          addresses relative to OUTDIR
#
# KEYFILE holds the private signing key (64 hexadecimal digits, as `krl gen-update-key`
# writes it); each installer's signature covers its version, platform and SHA-256. The
# programs carry the vendor's public key of the build (KRL_UPDATE_PUBLIC_KEY), never the
# development key, so a release signed with the development key is accepted only by a
# copy started with KRL_UPDATE_KEY set to that key.
#
# The Windows files are Authenticode-signed (packaging/windows/sign.sh): krl.exe, the window
# program, the setup's uninstaller, the setup and the MSI. SIGNING gives the code-signing
# certificate, kept outside the repository:
#   --sign-cert FILE       the certificate (PEM or DER, may hold its chain)    required for Windows
#   --sign-key FILE        its private key                                      required for Windows
#   --sign-pass-file FILE  a file with the key's password
#   --timestamp URL        an RFC 3161 timestamp server (recommended: without it the
#                          signatures stop verifying when the certificate expires)
#   --sign-ca FILE         the roots the signatures must chain to (default: the system's)
#   --download-base URL    where OUTDIR is published as URL/VERSION/ (the winget manifest's
#                          installer addresses; default https://downloads.kavrel.audio/plugins-manager)
# A release whose Windows files do not all verify fails.
#
# --linux-only leaves the Windows installer out. --build-dir chooses the Linux build folder
# (default build-release/VERSION); the Windows one is DIR-windows. `krl-devserver
# --app-releases OUTDIR` serves the result.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

linux_only=0 build= notes=
sign_cert= sign_key= sign_pass= timestamp= sign_ca= download_base=https://downloads.kavrel.audio/plugins-manager
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
while [ $# -gt 0 ]; do
  case $1 in
    --linux-only) linux_only=1 ;;
    --sign-cert) sign_cert=$(absolute "$2"); shift ;;
    --sign-key) sign_key=$(absolute "$2"); shift ;;
    --sign-pass-file) sign_pass=$(absolute "$2"); shift ;;
    --timestamp) timestamp=$2; shift ;;
    --sign-ca) sign_ca=$(absolute "$2"); shift ;;
    --download-base) download_base=$2; shift ;;
    --build-dir) build=$2; shift ;;
    --notes) notes=$2; shift ;;
    -*) echo "release: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
[ $# -eq 3 ] || { sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
version=$1 key=$2 out=$3
[[ "$version" =~ ^[0-9]+(\.[0-9]+){0,3}$ ]] || { echo "release: the version must be one to four numbers separated by dots" >&2; exit 2; }
[ -r "$key" ] || { echo "release: cannot read the key file $key" >&2; exit 1; }
key=$(cd "$(dirname "$key")" && pwd)/$(basename "$key")
build=${build:-$source_dir/build-release/$version}
notes=${notes:-Kavrel Plugins Manager $version}
jobs=${KRL_JOBS:-2}
log() { printf '[release] %s\n' "$*" >&2; }

if [ "$linux_only" -eq 0 ]; then
  [ -n "$sign_cert" ] && [ -n "$sign_key" ] ||
    { echo "release: the Windows files must be signed: give --sign-cert and --sign-key (or --linux-only)" >&2; exit 2; }
  for f in "$sign_cert" "$sign_key" ${sign_pass:+"$sign_pass"} ${sign_ca:+"$sign_ca"}; do
    [ -r "$f" ] || { echo "release: cannot read $f" >&2; exit 1; }
  done
  export KRL_SIGN_CERT=$sign_cert KRL_SIGN_KEY=$sign_key KRL_SIGN_PASS_FILE=$sign_pass
  export KRL_SIGN_TIMESTAMP=$timestamp KRL_SIGN_CAFILE=$sign_ca
fi

mkdir -p "$out/linux"
out=$(cd "$out" && pwd)

# --- Linux: the program, the package, the installer ------------------------------------
log "building $version for Linux in $build"
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKRL_VERSION="$version" \
  -DBUILD_TESTING=OFF -DKRL_BUILD_DEVSERVER=OFF >/dev/null
nice -n 10 cmake --build "$build" -j"$jobs" >/dev/null
krl="$build/src/cli/krl"
[ "$("$krl" --version)" = "$version" ] || { echo "release: the built krl does not report $version" >&2; exit 1; }
deb=$("$source_dir/packaging/linux/make-deb.sh" "$build" "$out")
linux_setup=$("$source_dir/packaging/linux/make-installer.sh" "$build" "$out/linux/Kavrel-Plugins-Manager-setup")
# The same signature as in the release record, for those who download the installer by hand.
"$krl" sign-release --key "$key" --version "$version" --platform linux \
  --sha256 "$(sha256sum "$linux_setup" | cut -d ' ' -f 1)" >"$linux_setup.sig.new"
mv "$linux_setup.sig.new" "$linux_setup.sig"

# --- Windows: krl.exe and the window in an NSIS setup and an MSI, all signed -----------
windows_setup=
if [ "$linux_only" -eq 0 ]; then
  prefix=$("$source_dir/scripts/build-windows-deps.sh" | tail -n 1)
  webview2_sdk=$("$source_dir/scripts/fetch-webview2-sdk.sh" | tail -n 1)
  log "building $version for Windows in $build-windows"
  cmake -S "$source_dir" -B "$build-windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-mingw64.cmake" \
    -DKRL_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DKRL_VERSION="$version" \
    -DKRL_WEBVIEW2_SDK="$webview2_sdk" -DBUILD_TESTING=OFF -DKRL_BUILD_WINDOW=ON -DKRL_BUILD_DEVSERVER=OFF >/dev/null
  nice -n 10 cmake --build "$build-windows" -j"$jobs" >/dev/null
  windows_setup=$("$source_dir/packaging/windows/make-installer.sh" "$build-windows" \
    "$out/windows/Kavrel-Plugins-Manager-setup.exe")
  windows_msi=$("$source_dir/packaging/windows/make-msi.sh" "$build-windows" "$out/windows/Kavrel-Plugins-Manager.msi")
  # Signed as they were made (programs, uninstaller, setup, package); checked once more as
  # they are released.
  "$source_dir/packaging/windows/sign.sh" --verify "$windows_setup" "$windows_msi" ||
    { echo "release: the Windows files do not verify" >&2; exit 1; }
  product_code=$(msiinfo export "$windows_msi" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p')
  rm -rf "$out/winget"
  "$source_dir/packaging/windows/make-winget-manifest.sh" "$version" "$download_base" "$windows_setup" "$windows_msi" \
    "$product_code" "$out/winget" >/dev/null
  log "windows: ${windows_msi#"$out"/}, $(stat -c %s "$windows_msi") bytes, ProductCode $product_code; winget manifest in winget/"
fi

# --- signatures and the release records -------------------------------------------------
# Each record comes whole from `krl release-record`, written by the program's own JSON
# writer, so notes with a line break, a tab or a control character stay valid JSON.
created=${SOURCE_DATE_EPOCH:-$(date +%s)}
record() {  # record PLATFORM FILE
  local platform=$1 file=$2 line
  line=$("$krl" release-record --key "$key" --version "$version" --platform "$platform" --file "$file" \
    --url "${file#"$out"/}" --notes "$notes" --created "$created")
  log "$platform: ${file#"$out"/}, $(stat -c %s "$file") bytes, SHA-256 $(sha256sum "$file" | cut -d ' ' -f 1)"
  printf '    %s' "$line"
}
{
  echo '{'
  echo '  "releases": ['
  record linux "$linux_setup"
  if [ -n "$windows_setup" ]; then
    echo ','
    record windows "$windows_setup"
  fi
  echo
  echo '  ]'
  echo '}'
} >"$out/releases.json.new"
mv "$out/releases.json.new" "$out/releases.json"
log "package: ${deb#"$out"/}, $(stat -c %s "$deb") bytes"
log "release records: $out/releases.json"
