#!/usr/bin/env bash
# Makes the Debian package kavrel-plugins-manager_VERSION_ARCH.deb from a build tree:
# /usr/bin/kavrel-plugins-manager and /usr/bin/krl (stripped), the desktop file, the icons
# and the AppStream metainfo, as `cmake --install` puts them out. Its dependencies are
# computed from the programs' shared libraries (dpkg-shlibdeps). It carries no "uninstall"
# beside the program: a copy from the package is updated by the package manager.
#
#   packaging/linux/make-deb.sh BUILD_DIR OUTPUT_DIR      prints the package's path
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUTPUT_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
version=$(sed -n 's/^KRL_VERSION:STRING=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "make-deb: $build is not a configured build tree" >&2; exit 1; }
package=kavrel-plugins-manager
arch=$(dpkg --print-architecture)
date=$(date -u -R -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr --strip >/dev/null
for program in kavrel-plugins-manager krl; do
  [ -x "$root/usr/bin/$program" ] || { echo "make-deb: the build has no $program" >&2; exit 1; }
done

find "$root/usr/share/man" -type f -exec gzip -9n {} +
doc="$root/usr/share/doc/$package"
mkdir -p "$doc"
cp "$here/deb/copyright" "$doc/copyright"
{
  echo "$package ($version) stable; urgency=medium"
  echo
  echo "  * Kavrel Plugins Manager $version."
  echo
  echo " -- Kavrel Audio <support@kavrel.audio>  $date"
} | gzip -9n >"$doc/changelog.gz"

# Dependencies from the shared libraries the programs load.
mkdir -p "$work/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O -e"root/usr/bin/kavrel-plugins-manager" -e"root/usr/bin/krl" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "make-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

find "$root" -type d -exec chmod 755 {} +
find "$root" -type f -exec chmod 644 {} +
chmod 755 "$root/usr/bin/"*
mkdir -p "$root/DEBIAN"
installed_size=$(du -sk --exclude=DEBIAN "$root" | cut -f 1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" \
  -e "s/@INSTALLED_SIZE@/$installed_size/" "$here/deb/control" >"$root/DEBIAN/control"
(cd "$root" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +; fi

deb="$out/${package}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
