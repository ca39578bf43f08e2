#!/usr/bin/env bash
# The Debian package: made from the build tree, checked by Debian's own tools (lintian with
# no errors or warnings, desktop-file-validate, appstreamcli validate), its dependencies
# satisfiable on this machine, and installed into a scratch root with dpkg, started and
# removed again.
#
#   deb_package_test.sh BUILD_DIR
set -uo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check.sh"
version=$(sed -n 's/^KRL_VERSION:STRING=//p' "$build/CMakeCache.txt")

deb=$("$here/../../packaging/linux/make-deb.sh" "$build" "$scratch/out")
check "the package is made" test -f "$deb"
check "it is named after the version" [ "$(basename "$deb")" = "kavrel-plugins-manager_${version}_$(dpkg --print-architecture).deb" ]
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/kavrel-plugins-manager ./usr/bin/krl \
  ./usr/share/applications/com.kavrel.pluginsmanager.desktop \
  ./usr/share/metainfo/com.kavrel.pluginsmanager.metainfo.xml \
  ./usr/share/icons/hicolor/48x48/apps/com.kavrel.pluginsmanager.png \
  ./usr/share/icons/hicolor/scalable/apps/com.kavrel.pluginsmanager.svg \
  ./usr/share/doc/kavrel-plugins-manager/copyright ./usr/share/man/man1/krl.1.gz; do
  check "the package holds $path" grep -qx "$path" <<<"$contents"
done
check "no uninstall marker: the package manager updates this copy" bash -c '! grep -q uninstall <<<"$1"' _ "$contents"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
check "the dependencies come from the shared libraries" grep -q 'libwebkit2gtk-4.1-0' <<<"$depends"
check "libcurl among them" grep -q 'libcurl4' <<<"$depends"

if command -v lintian >/dev/null; then
  # As root lintian says so once; that note is about how it runs, not about the package.
  # Its temporary files go to the scratch folder: it leaves one in the temporary folder.
  mkdir -p "$scratch/lintian-tmp"
  report=$(TMPDIR="$scratch/lintian-tmp" lintian --fail-on error,warning "$deb" 2>&1)
  status=$?
  echo "lintian: ${report:-(nothing to report)}"
  check "lintian finds no errors or warnings" [ "$status" -eq 0 ]
else
  echo "skipped: lintian is not installed"
fi

root="$scratch/root"
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
check "desktop-file-validate accepts the menu entry" \
  desktop-file-validate "$root/usr/share/applications/com.kavrel.pluginsmanager.desktop"
if command -v appstreamcli >/dev/null; then
  check "appstreamcli validate accepts the metainfo" \
    appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/com.kavrel.pluginsmanager.metainfo.xml"
fi
if [ "$(id -u)" -eq 0 ]; then
  check "apt would install it here: every dependency can be met" \
    bash -c 'apt-get install --simulate --no-install-recommends "$1" >/dev/null' _ "$deb"
fi

# dpkg into a scratch root: its own database, so the machine's packages are not touched.
target="$scratch/target"
mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates"
: >"$target/var/lib/dpkg/status"
: >"$target/var/lib/dpkg/available"
# Without the libraries in the scratch root dpkg lists each missing one; apt's check above
# covers them, so what dpkg says goes to a file.
dpkg_in_target() {
  dpkg --root="$target" --force-not-root --force-depends --force-script-chrootless --log=/dev/null "$@" \
    >>"$scratch/dpkg.out" 2>&1
}
check "dpkg installs it" dpkg_in_target -i "$deb"
check "dpkg knows it as installed" bash -c 'dpkg --root="$1" -s kavrel-plugins-manager | grep -q "Status: install ok installed"' _ "$target"
check_output "the installed krl starts and gives its version" "$version" "$target/usr/bin/krl" --version
check_output "the packaged copy does not replace itself" "false" \
  env -i HOME="$scratch" PATH=/usr/bin:/bin "$target/usr/bin/krl" invoke can_self_update
if start_xvfb; then
  check "the installed window opens" stays_up 4 env -i HOME="$scratch" PATH=/usr/bin:/bin DISPLAY="$DISPLAY" \
    XDG_RUNTIME_DIR="$scratch" "$target/usr/bin/kavrel-plugins-manager"
else
  check "the window program is in place" test -x "$target/usr/bin/kavrel-plugins-manager"
fi
check "dpkg removes it" dpkg_in_target -r kavrel-plugins-manager
check "nothing of it is left" [ -z "$(find "$target/usr" -type f 2>/dev/null)" ]
finish
