#!/usr/bin/env bash
# The administrator's policy file on Linux, read by the real krl: a policy that turns the
# manager's own updates off and fixes the server, and the files that must not count because
# another account could have written them. Each case runs in a private mount namespace with
# a tmpfs over /etc/kavrel, so no other process on the computer ever sees the policy.
#
#   machine_policy_test.sh KRL   (as root)
set -uo pipefail
krl=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check.sh"
[ "$(id -u)" -eq 0 ] || { echo "FAIL this test needs root (a mount namespace and root-owned files)" >&2; exit 1; }
id krl-test >/dev/null 2>&1 || { echo "FAIL the account krl-test is missing (scripts/ensure-test-user.sh)" >&2; exit 1; }

# The mount point; made here only when missing, and removed again if this test made it.
if [ ! -d /etc/kavrel ]; then
  mkdir /etc/kavrel
  cleanup_steps+=("rmdir /etc/kavrel")
fi
home="$scratch/home"
mkdir -p "$home"

# with_policy SETUP COMMAND...: SETUP (shell text) makes /etc/kavrel's content in the
# namespace, then COMMAND runs there with a plain environment.
with_policy() {
  local setup=$1
  shift
  unshare --mount --propagation private sh -c '
    mount -t tmpfs -o mode=755 krl-policy /etc/kavrel || exit 99
    cd /etc/kavrel && eval "$1" || exit 98
    shift
    exec "$@"' sh "$setup" \
    env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 KRL_SERVER=http://127.0.0.1:9 "$@"
}
policy='{"self_update": false, "server": "https://plugins.example.org"}'
write="printf '%s' '$policy' > plugins-manager.json"

state=$(with_policy "$write" "$krl" invoke state)
check "state reports the policy and where it comes from" \
  grep -q '"policy":{"self_update":false,"server":"https://plugins.example.org","source":"/etc/kavrel/plugins-manager.json"}' <<<"$state"
check "the policy's server wins over KRL_SERVER" grep -q '"server":"https://plugins.example.org","signed_in"' <<<"$state"
check_output "no self-update under the policy" "false" with_policy "$write" "$krl" invoke can_self_update
check_fails "self_update refuses with the policy's reason" 1 "updates of this app are managed by your organisation" \
  with_policy "$write" "$krl" invoke self_update
check_fails "and so does krl update-self" 1 "updates of this app are managed by your organisation" \
  with_policy "$write" "$krl" update-self

# Files another account could have written: nothing of them is applied, and state says why.
refused='"problem":"the policy /etc/kavrel/plugins-manager.json is not used: accounts other than root can change it"'
for setup in "$write; chmod 666 plugins-manager.json" \
             "$write; chmod 620 plugins-manager.json" \
             "$write; chown krl-test plugins-manager.json" \
             "$write; chmod 777 /etc/kavrel" \
             "$write; chmod 1777 /etc/kavrel"; do
  state=$(with_policy "$setup" "$krl" invoke state)
  check "refused ($setup)" grep -q "$refused" <<<"$state"
  check "nothing of it applied ($setup)" grep -q '"server":"http://127.0.0.1:9"' <<<"$state"
done
# A link, even to a good file, is not the policy file.
state=$(with_policy "printf '%s' '$policy' > real.json; ln -s real.json plugins-manager.json" "$krl" invoke state)
check "a link is refused" grep -q '"problem":"the policy /etc/kavrel/plugins-manager.json is not used: ' <<<"$state"
check "and not followed" grep -q '"server":"http://127.0.0.1:9"' <<<"$state"
state=$(with_policy "printf 'self_update = no' > plugins-manager.json" "$krl" invoke state)
check "a file that is no JSON object is reported, not half read" \
  grep -q '"problem":"the policy /etc/kavrel/plugins-manager.json is not used: it is not a JSON object"' <<<"$state"

# No file: state has no policy member at all, as before.
state=$(with_policy ":" "$krl" invoke state)
check "no policy, no member" eval '[[ "$state" == *"\"signed_in\":false"* && "$state" != *"\"policy\""* ]]'
check_output "self-update as before without a policy (this build has no uninstall marker)" "false" \
  with_policy ":" "$krl" invoke can_self_update

finish
