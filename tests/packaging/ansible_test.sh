#!/usr/bin/env bash
# The Ansible module kavrel.plugins.plugins, driven by Debian's ansible-playbook against this
# computer (connection local), as an administrator runs it across a lab: check mode on an
# empty computer, a real run, the same run again (changed=0), check mode again; a release the
# manifest does not vouch for; --remove-others; and a bundle folder with the server stopped.
#
#   ansible_test.sh KRL DEVSERVER
set -uo pipefail
krl=$1 devserver=$2
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
source "$here/check.sh"

command -v ansible-playbook >/dev/null || { echo "FAIL ansible-playbook is not installed (package ansible-core)" >&2; exit 1; }

home="$scratch/home" vst3="$scratch/vst3"
mkdir -p "$home" "$vst3"
export HOME="$home" KRL_VST3_ROOT="$vst3" TMPDIR="$scratch"
export ANSIBLE_COLLECTIONS_PATH="$source_dir/packaging/ansible" ANSIBLE_LOCAL_TEMP="$scratch/ansible-tmp"
export ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3
export ANSIBLE_LOCALHOST_WARNING=0 ANSIBLE_INVENTORY_UNPARSED_WARNING=0

"$devserver" --port 0 --codes-file "$scratch/codes.txt" >"$scratch/devserver.out" 2>&1 &
server_pid=$!
cleanup_steps+=("kill $server_pid 2>/dev/null")
wait_for 20 grep -q 'listening on' "$scratch/devserver.out" || { cat "$scratch/devserver.out"; echo "FAIL the server did not start" >&2; exit 1; }
export KRL_SERVER=$(sed -n 's/.*listening on //p' "$scratch/devserver.out")

"$krl" invoke send_code '{"email":"lab@example.org"}' >/dev/null
code=$(tail -n 1 "$scratch/codes.txt" | cut -d ' ' -f 2)
"$krl" invoke sign_in "{\"code\":\"$code\",\"email\":\"lab@example.org\"}" >/dev/null || { echo "FAIL sign-in" >&2; exit 1; }

# The studio's manifest: two plug-ins at their newest versions, written by krl itself.
"$krl" install prism-eq >/dev/null && "$krl" install vise >/dev/null && "$krl" export "$scratch/studio.json" ||
  { echo "FAIL could not make the manifest" >&2; exit 1; }
"$krl" uninstall prism-eq >/dev/null && "$krl" uninstall vise >/dev/null

installed() { "$krl" products --json | python3 -c '
import json, sys
print(" ".join(sorted("%s=%s" % (p["id"], p["installed"]["vst3"]) for p in json.load(sys.stdin)["products"] if p["installed"]["vst3"])))'; }

# play MANIFEST [EXTRA MODULE OPTIONS] -> writes the playbook and runs it; RECAP holds the
# "changed=N failed=N" of its recap line and OUT the whole output.
play() {
  local manifest=$1 extra=${2:-}
  shift 2 || shift
  cat >"$scratch/play.yml" <<PLAY
- hosts: localhost
  gather_facts: false
  tasks:
    - name: the studio's plug-ins
      kavrel.plugins.plugins:
        manifest: $manifest
        krl: $krl
$extra
PLAY
  OUT=$(ansible-playbook -i localhost, -c local "$@" "$scratch/play.yml" 2>&1)
  RECAP=$(sed -n 's/^localhost *: .*\(changed=[0-9]*\).*\(failed=[0-9]*\).*/\1 \2/p' <<<"$OUT")
}
expect() {  # expect DESCRIPTION "changed=N failed=N"
  if [ "$RECAP" = "$2" ]; then echo "ok   $1 ($RECAP)"; else
    printf 'FAIL %s: expected %s, got %s\n%s\n' "$1" "$2" "${RECAP:-no recap}" "$OUT" >&2
    failures=$((failures + 1))
  fi
}

play "$scratch/studio.json" "" --check --diff
expect "check mode on an empty computer says what would change" "changed=1 failed=0"
check "check mode installed nothing" [ -z "$(installed)" ]
check "the diff names the versions to come" grep -q '+prism-eq 2.1.0' <<<"$OUT"

play "$scratch/studio.json"
expect "the real run installs" "changed=1 failed=0"
check_output "both plug-ins are installed as listed" "prism-eq=2.1.0 vise=3.0.1" installed

play "$scratch/studio.json"
expect "the same run again changes nothing" "changed=0 failed=0"
play "$scratch/studio.json" "" --check
expect "check mode again reports nothing to change" "changed=0 failed=0"

# A roll-back is a change too, and check mode reports it without doing it.
sed 's/"version": "2.1.0"/"version": "2.0.3"/' "$scratch/studio.json" >"$scratch/older.json"
sha_203=$("$krl" products --json | python3 -c '
import json, sys
p = next(p for p in json.load(sys.stdin)["products"] if p["id"] == "prism-eq")
print(next(r["sha256"] for r in p["history"] if r["version"] == "2.0.3"))')
python3 - "$scratch/older.json" "$sha_203" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
for p in m["products"]:
    if p["id"] == "prism-eq":
        p["sha256"] = sys.argv[2]
json.dump(m, open(sys.argv[1], "w"))
PY
play "$scratch/older.json" "" --check
expect "check mode reports a roll-back" "changed=1 failed=0"
check_output "and does not do it" "prism-eq=2.1.0 vise=3.0.1" installed

# A release whose SHA-256 is not the manifest's: the task fails with krl's own words and
# the other plug-in still goes through.
python3 - "$scratch/older.json" "$scratch/bad.json" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
for p in m["products"]:
    if p["id"] == "vise":
        p["version"] = "3.0.0"
        p["sha256"] = "0" * 64
json.dump(m, open(sys.argv[2], "w"))
PY
play "$scratch/bad.json"
expect "a refused release fails the task" "changed=0 failed=1"
check "the failure carries krl's text" grep -q 'did not end as listed' <<<"$OUT"
check_output "the plug-in that could go through did" "prism-eq=2.0.3 vise=3.0.1" installed

# --remove-others: a plug-in the manifest does not list is removed, and reported as a change.
"$krl" install ember >/dev/null
play "$scratch/studio.json" "        remove_others: true"
expect "remove_others removes what is not listed" "changed=1 failed=0"
check_output "ember is gone, the listed versions are back" "prism-eq=2.1.0 vise=3.0.1" installed

# A lab off the network: a bundle, the server stopped, a computer with nothing installed.
"$krl" bundle "$scratch/studio.json" "$scratch/bundle" >/dev/null || { echo "FAIL krl bundle" >&2; exit 1; }
kill "$server_pid"
wait "$server_pid" 2>/dev/null
export KRL_VST3_ROOT="$scratch/vst3-lab"
mkdir -p "$KRL_VST3_ROOT"
play "$scratch/bundle/manifest.json" "        from: $scratch/bundle" --check
expect "check mode from a bundle with the server stopped" "changed=1 failed=0"
play "$scratch/bundle/manifest.json" "        from: $scratch/bundle"
expect "the bundle installs with the server stopped" "changed=1 failed=0"
check "both plug-ins are in the lab's folder" test -d "$KRL_VST3_ROOT/Kavrel Audio/prism-eq.vst3" -a -d "$KRL_VST3_ROOT/Kavrel Audio/vise.vst3"
play "$scratch/bundle/manifest.json" "        from: $scratch/bundle"
expect "and again changes nothing" "changed=0 failed=0"

finish
