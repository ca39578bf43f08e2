#!/usr/bin/env bash
# The Linux installer of this build for the tests, trusting a key made for the tests (kept
# beside it and made once), and signed with it as a release is: OUTPUT, OUTPUT.sig, and the
# key pair as OUTPUT.key (private) and OUTPUT.key.public.
#
#   make_signed_installer.sh BUILD_DIR KRL OUTPUT
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 BUILD_DIR KRL OUTPUT" >&2; exit 2; }
build=$1 krl=$2 output=$3
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$(dirname "$output")"
if [ ! -s "$output.key" ] || [ ! -s "$output.key.public" ]; then
  rm -f "$output.key" "$output.key.public"
  "$krl" gen-update-key --out-private "$output.key" >"$output.key.public"
fi
"$source_dir/packaging/linux/make-installer.sh" --update-key "$(cat "$output.key.public")" "$build" "$output" >/dev/null
version=$(sed -n 's/^KRL_VERSION:STRING=//p' "$build/CMakeCache.txt")
"$krl" sign-release --key "$output.key" --version "$version" --platform linux \
  --sha256 "$(sha256sum "$output" | cut -d ' ' -f 1)" >"$output.sig"
echo "$output"
