#!/usr/bin/env bash
# Makes the Linux installer "Kavrel-Plugins-Manager-setup" from a build tree: the
# installer script (installer.sh) followed by a gzip-compressed tar archive of what
# `cmake --install` puts out, the programs stripped.
#
#   packaging/linux/make-installer.sh BUILD_DIR OUTPUT_FILE
#
# The archive is made the same way every time (sorted names, owner root, the times of
# SOURCE_DATE_EPOCH or 0), so the same build gives the same file.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUTPUT_FILE" >&2; exit 2; }
build=$(cd "$1" && pwd) output=$2
here=$(cd "$(dirname "$0")" && pwd)
version=$(sed -n 's/^KRL_VERSION:STRING=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "make-installer: $build is not a configured build tree" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
DESTDIR="$work/root" cmake --install "$build" --prefix /usr --strip >/dev/null
payload="$work/payload"
mkdir -p "$payload"
for program in kavrel-plugins-manager krl; do
  [ -x "$work/root/usr/bin/$program" ] || { echo "make-installer: the build has no $program" >&2; exit 1; }
  mv "$work/root/usr/bin/$program" "$payload/"
done
mv "$work/root/usr/share" "$payload/share"
rm -rf "$payload/share/doc" "$payload/share/man"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@${SOURCE_DATE_EPOCH:-0}" \
  -C "$payload" -cf - . | gzip -9n >"$work/payload.tar.gz"
sha=$(sha256sum "$work/payload.tar.gz" | cut -d ' ' -f 1)

# The payload begins on the line after the script.
lines=$(wc -l <"$here/installer.sh")
sed -e "s/@VERSION@/$version/g" -e "s/@PAYLOAD_SHA256@/$sha/" -e "s/@PAYLOAD_LINE@/$((lines + 1))/" \
  "$here/installer.sh" >"$work/setup"
[ "$(wc -l <"$work/setup")" -eq "$lines" ] || { echo "make-installer: the script's length changed" >&2; exit 1; }
cat "$work/payload.tar.gz" >>"$work/setup"
chmod 755 "$work/setup"
mkdir -p "$(dirname "$output")"
mv "$work/setup" "$output"
echo "$output"
