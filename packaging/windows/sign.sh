#!/usr/bin/env bash
# Authenticode-signs Windows files (programs, installers, MSI packages) in place with
# osslsigncode, SHA-256, and checks each signature afterwards:
#
#   packaging/windows/sign.sh FILE...          signs and verifies every FILE
#   packaging/windows/sign.sh --verify FILE... only verifies
#
# The signing settings come from the environment, so that a release, the installer's build
# (whose NSIS !uninstfinalize step calls this script for the uninstaller) and a test share
# them without passing a key on a command line:
#   KRL_SIGN_CERT       the code-signing certificate, PEM or DER (may hold the chain)
#   KRL_SIGN_KEY        its private key, PEM or DER
#   KRL_SIGN_PASS_FILE  a file holding the key's password (optional)
#   KRL_SIGN_TIMESTAMP  an RFC 3161 timestamp server address (optional; without it the
#                       signature is valid only as long as the certificate is)
#   KRL_SIGN_CAFILE     the roots a signature must chain to (PEM; default: the system's)
#
# A signature verifies only when it chains to KRL_SIGN_CAFILE and its leaf certificate is
# KRL_SIGN_CERT itself (a file signed with anybody else's valid certificate fails). Exits 1
# with "sign: FILE: ..." on the first file that cannot be signed or does not verify, and
# leaves that file unsigned rather than half written.
set -euo pipefail
verify_only=0
if [ "${1:-}" = --verify ]; then verify_only=1; shift; fi
[ $# -gt 0 ] || { echo "usage: $0 [--verify] FILE..." >&2; exit 2; }
cert=${KRL_SIGN_CERT:?sign: KRL_SIGN_CERT (the code-signing certificate) is not set}
[ -r "$cert" ] || { echo "sign: cannot read the certificate $cert" >&2; exit 1; }
if [ "$verify_only" -eq 0 ]; then
  key=${KRL_SIGN_KEY:?sign: KRL_SIGN_KEY (the private key of the certificate) is not set}
  [ -r "$key" ] || { echo "sign: cannot read the key $key" >&2; exit 1; }
fi

# The leaf certificate's SHA-256 over its DER form: the first certificate of the file.
leaf_hash() {
  local form=PEM
  grep -q -- '-----BEGIN CERTIFICATE-----' "$cert" || form=DER
  openssl x509 -inform "$form" -in "$cert" -outform DER | sha256sum | cut -d ' ' -f 1
}
leaf=$(leaf_hash) || { echo "sign: $cert is not a certificate" >&2; exit 1; }

verify() {
  local file=$1 args=(verify -require-leaf-hash "sha256:$leaf" -in "$file")
  if [ -n "${KRL_SIGN_CAFILE:-}" ]; then args+=(-CAfile "$KRL_SIGN_CAFILE" -TSA-CAfile "$KRL_SIGN_CAFILE"); fi
  local output
  if ! output=$(osslsigncode "${args[@]}" 2>&1); then
    printf 'sign: %s does not verify:\n%s\n' "$file" "$output" >&2
    return 1
  fi
  # With a timestamp server given, a signature without a verified timestamp would stop
  # verifying the day the certificate expires: that counts as a failure too.
  if [ -n "${KRL_SIGN_TIMESTAMP:-}" ] && ! grep -q '^Timestamp Server Signature verification: ok' <<<"$output"; then
    printf 'sign: %s has no verified timestamp\n' "$file" >&2
    return 1
  fi
}

for file in "$@"; do
  [ -f "$file" ] || { echo "sign: no file $file" >&2; exit 1; }
  if [ "$verify_only" -eq 0 ]; then
    args=(sign -h sha256 -certs "$cert" -key "$key" -n "Kavrel Plugins Manager" -i "https://kavrel.audio")
    [ -n "${KRL_SIGN_PASS_FILE:-}" ] && args+=(-readpass "$KRL_SIGN_PASS_FILE")
    [ -n "${KRL_SIGN_TIMESTAMP:-}" ] && args+=(-ts "$KRL_SIGN_TIMESTAMP")
    tmp="$file.signing"
    rm -f "$tmp"
    if ! output=$(osslsigncode "${args[@]}" -in "$file" -out "$tmp" 2>&1); then
      rm -f "$tmp"
      printf 'sign: %s cannot be signed:\n%s\n' "$file" "$output" >&2
      exit 1
    fi
    mv -f "$tmp" "$file"
  fi
  verify "$file" || exit 1
done
