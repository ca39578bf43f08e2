#!/usr/bin/env bash
# The administrator's policy on Windows, under Wine: values under
# HKLM\SOFTWARE\Policies\Kavrel\Plugins Manager, as Group Policy or reg.exe write them, read
# by the real krl.exe; a value of the wrong kind makes the whole policy unused.
#
#   windows_policy_test.sh BUILD_DIR WINEPREFIX
set -uo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check.sh"
export WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
krl="$build/src/cli/krl.exe"
key='HKLM\SOFTWARE\Policies\Kavrel\Plugins Manager'
cleanup_steps+=("wine reg delete '$key' /f >/dev/null 2>&1")
wine reg delete "$key" /f >/dev/null 2>&1
run() { KRL_SERVER=http://127.0.0.1:9 wine "$krl" "$@" 2>&1 | tr -d '\r'; }

state=$(run invoke state)
check "no policy, no member" eval '[[ "$state" == *"\"signed_in\":false"* && "$state" != *"\"policy\""* ]]'

wine reg add "$key" /v SelfUpdate /t REG_DWORD /d 0 /f >/dev/null
wine reg add "$key" /v Server /t REG_SZ /d https://plugins.example.org /f >/dev/null
state=$(run invoke state)
check "state reports the policy from the registry" grep -qF \
  '"policy":{"self_update":false,"server":"https://plugins.example.org","source":"HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Kavrel\\Plugins Manager"}' <<<"$state"
check "the policy's server wins over KRL_SERVER" grep -q '"server":"https://plugins.example.org","signed_in"' <<<"$state"
check_output "no self-update under the policy" "false" run invoke can_self_update
check_fails "self_update refuses with the policy's reason" 1 "updates of this app are managed by your organisation" \
  wine "$krl" invoke self_update

wine reg add "$key" /v SelfUpdate /t REG_SZ /d no /f >/dev/null
state=$(run invoke state)
check "a value of the wrong kind is reported" grep -qF '"problem":"the policy HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Kavrel\\Plugins Manager is not used: SelfUpdate must be a REG_DWORD"' <<<"$state"
check "and nothing of the policy is applied" grep -q '"server":"http://127.0.0.1:9"' <<<"$state"

finish
