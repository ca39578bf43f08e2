#!/usr/bin/env bash
# Plug-ins for one account only, as an ordinary account (krl-test) whose shared VST3 folder
# is closed to it: the install goes into the account's own ~/.vst3 and never asks for
# administrator rights (a stand-in pkexec records every call), the list says where each copy
# is, the same plug-in in both places shows as a duplicate, and each copy can be removed on
# its own.
#
#   per_account_test.sh KRL DEVSERVER   (as root)
set -uo pipefail
krl=$(realpath "$1") devserver=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check.sh"
[ "$(id -u)" -eq 0 ] || { echo "FAIL this test needs root (it runs krl as krl-test)" >&2; exit 1; }
id krl-test >/dev/null 2>&1 || { echo "FAIL the account krl-test is missing (scripts/ensure-test-user.sh)" >&2; exit 1; }

"$devserver" --port 0 --codes-file "$scratch/codes.txt" >"$scratch/devserver.out" 2>&1 &
server_pid=$!
cleanup_steps+=("kill $server_pid")
wait_for 20 grep -q 'listening on' "$scratch/devserver.out" || { cat "$scratch/devserver.out"; echo "FAIL the server did not start" >&2; exit 1; }
server=$(sed -n 's/.*listening on //p' "$scratch/devserver.out")

# The shared root belongs to root and is closed to the account; asking for rights is
# recorded and refused.
root="$scratch/vst3"
mkdir -p "$root" "$scratch/bin" "$scratch/calls"
chmod 1777 "$scratch/calls"
cat >"$scratch/bin/pkexec" <<STANDIN
#!/bin/sh
echo "\$*" >>"$scratch/calls/pkexec"
exit 126
STANDIN
chmod 755 "$scratch/bin/pkexec"
home="$scratch/home-test"
mkdir -p "$home"
chown krl-test "$home"

as_test() {
  setpriv --reuid=krl-test --regid="$(id -g krl-test)" --clear-groups \
    env -i HOME="$home" PATH="$scratch/bin:/usr/bin:/bin" LANG=C.UTF-8 TMPDIR="$home" \
    KRL_SERVER="$server" KRL_VST3_ROOT="$root" "$krl" "$@"
}
as_root() {
  env -i HOME="$scratch/home-root" PATH="$scratch/bin:/usr/bin:/bin" LANG=C.UTF-8 KRL_SERVER="$server" KRL_VST3_ROOT="$root" \
    "$krl" "$@"
}
sign_in() {  # sign_in RUNNER
  "$1" invoke send_code '{"email":"pupil@example.org"}' >/dev/null
  local code
  code=$(tail -n 1 "$scratch/codes.txt" | cut -d ' ' -f 2)
  "$1" invoke sign_in "{\"code\":\"$code\",\"email\":\"pupil@example.org\"}" >/dev/null
}
products_field() {  # products_field RUNNER PRODUCT: "installed.vst3 copies" of the product
  "$1" products --json | python3 -c '
import json, sys
p = next(p for p in json.load(sys.stdin)["products"] if p["id"] == sys.argv[1])
print(p["installed"]["vst3"], json.dumps(p.get("copies"), separators=(",", ":")))' "$2"
}
mkdir -p "$scratch/home-root"
sign_in as_test || { echo "FAIL sign-in as krl-test" >&2; exit 1; }
sign_in as_root || { echo "FAIL sign-in as root" >&2; exit 1; }

mine="$home/.vst3/Kavrel Audio"
check_output "an install for this account only succeeds as an ordinary account" \
  "VST3 2.1.0
Restart your audio host or rescan its plug-ins to use it." as_test install prism-eq --for-me
check "no administrator rights were asked for" test ! -e "$scratch/calls/pkexec"
check "the bundle is in the account's own VST3 folder" test -f "$mine/prism-eq.vst3/Contents/Info.plist"
check "it belongs to the account" [ "$(stat -c %U "$mine/prism-eq.vst3")" = krl-test ]
check "nothing went into the shared folder" [ -z "$(ls -A "$root")" ]
check_output "the list shows it, and where it is" '2.1.0 [{"place":"account","version":"2.1.0"}]' products_field as_test prism-eq
check_output "krl invoke takes the same choice" '["VST3 1.2.0"]' as_test invoke install \
  "$(as_test invoke products | python3 -c '
import json, sys
p = next(p for p in json.load(sys.stdin)["products"] if p["id"] == "tilt-eq")
print(json.dumps({"for_me": True, "product": "tilt-eq", "release": p["latest"]}))')"
check "still no administrator rights asked for" test ! -e "$scratch/calls/pkexec"

# The same account without the choice goes to the shared folder, as always, and that does
# ask: the stand-in answers No.
check_fails "for all accounts it asks for rights, and the refusal is told" 1 "Linux did not let the plug-in into" \
  as_test install vise
check "that time the stand-in was asked" test -s "$scratch/calls/pkexec"
rm -f "$scratch/calls/pkexec"

# An older copy for every account beside the account's own: one plug-in, two copies.
check "root installs 2.0.3 for every account" as_root install prism-eq --version 2.0.3
check_output "the list shows both copies, the account's first (hosts load it)" '2.1.0 [{"place":"all","version":"2.0.3"},{"place":"account","version":"2.1.0"}]' \
  products_field as_test prism-eq
check_output "the account removes its own copy" "VST3 removed" as_test uninstall prism-eq --for-me
check "its copy is gone" test ! -e "$mine/prism-eq.vst3"
check "the copy for every account stays" test -d "$root/Kavrel Audio/prism-eq.vst3"
check_output "the list shows the shared copy alone, as before" '2.0.3 null' products_field as_test prism-eq
check_output "an uninstall with no place removes the account's copy too" "VST3 removed" as_test uninstall tilt-eq
check "and asked for no rights" test ! -e "$scratch/calls/pkexec"
check_fails "--for-me and --for-all exclude each other" 1 "excludes" as_test install vise --for-me --for-all

finish
