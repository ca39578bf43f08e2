#!/usr/bin/env bash
# Makes the Linux installer "Kavrel-Plugins-Manager-setup" from a build tree: the
# installer script (installer.sh) followed by a gzip-compressed tar archive of what
# `cmake --install` puts out, the programs stripped.
#
#   packaging/linux/make-installer.sh [--update-key HEX] BUILD_DIR OUTPUT_FILE
#
# The installer checks the vendor's signature (with /usr/bin/openssl) before it installs the
# copy for every account, with the build's key and label (KRL_UPDATE_PUBLIC_KEY and
# KRL_UPDATE_LABEL, the ones the program checks its own updates with), written into it here.
# --update-key makes an installer that trusts another public key (64 hexadecimal digits)
# instead, for an installer signed with a key of one's own (`krl gen-update-key`), as the
# tests do. The signature itself is published beside the installer (scripts/release.sh).
#
# The archive is made the same way every time (sorted names, owner root, the times of
# SOURCE_DATE_EPOCH or 0), so the same build gives the same file.
set -euo pipefail
key=
if [ "${1:-}" = --update-key ]; then
  key=${2:-}
  shift 2 || true
fi
[ $# -eq 2 ] || { echo "usage: $0 [--update-key HEX] BUILD_DIR OUTPUT_FILE" >&2; exit 2; }
build=$(cd "$1" && pwd) output=$2
here=$(cd "$(dirname "$0")" && pwd)
version=$(sed -n 's/^KRL_VERSION:STRING=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "make-installer: $build is not a configured build tree" >&2; exit 1; }
key=${key:-$(sed -n 's/^KRL_UPDATE_PUBLIC_KEY:STRING=//p' "$build/CMakeCache.txt")}
label=$(sed -n 's/^KRL_UPDATE_LABEL:STRING=//p' "$build/CMakeCache.txt")
[[ "$key" =~ ^[0-9a-fA-F]{64}$ ]] || { echo "make-installer: the update key must be 64 hexadecimal digits" >&2; exit 1; }
# The label goes into shell text in double quotes: only characters that mean nothing there.
[[ "$label" =~ ^[A-Za-z0-9._-]{12}:$ ]] ||
  { echo "make-installer: the update label must be 12 letters, digits, dots, dashes or underscores and a colon" >&2; exit 1; }
# The public key as openssl reads it: the fixed DER prefix of an Ed25519 SubjectPublicKeyInfo
# (RFC 8410) and the 32 bytes, in base64.
key_spki=$({ printf '\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00'; printf "$(sed 's/../\\x&/g' <<<"$key")"; } | base64 -w 0)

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
  -e "s|@UPDATE_LABEL@|$label|" -e "s|@UPDATE_KEY_SPKI@|$key_spki|" \
  "$here/installer.sh" >"$work/setup"
[ "$(wc -l <"$work/setup")" -eq "$lines" ] || { echo "make-installer: the script's length changed" >&2; exit 1; }
cat "$work/payload.tar.gz" >>"$work/setup"
chmod 755 "$work/setup"
mkdir -p "$(dirname "$output")"
mv "$work/setup" "$output"
echo "$output"
