#!/usr/bin/env bash
# The build's one choice of system: a value that is not built yet stops the configure with
# its reason, before anything is generated; and the build at hand compiled exactly its own
# system's files of src/ (no other system's, none of its own left out).
# Usage: system_choice_test.sh SOURCE_DIR BUILD_DIR SYSTEM
set -euo pipefail
source_dir=$1
build_dir=$2
system=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# value | what the refusal must say
while IFS='|' read -r value expected; do
  out="$work/configure-$value"
  if cmake -S "$source_dir" -B "$out" -G Ninja -DKRL_SYSTEM="$value" -DBUILD_TESTING=OFF >"$work/log" 2>&1; then
    fail "KRL_SYSTEM=$value configured"
  fi
  # CMake wraps its messages: compare the text with the line breaks taken out.
  if ! tr -s ' \n' ' ' <"$work/log" | grep -qF "$expected"; then
    fail "KRL_SYSTEM=$value: no \"$expected\" in: $(cat "$work/log")"
  fi
  [[ ! -e "$out/build.ninja" ]] || fail "KRL_SYSTEM=$value generated a build"
done <<'TABLE'
macos|KRL_SYSTEM is macos: the manager is not built for macOS yet
beos|KRL_SYSTEM must be linux or windows (macos is not built yet), not "beos"
TABLE

# What the build at hand compiled, against the rule: a file named *_<system>.cpp or under a
# folder of a system (its name, or its window toolkit's) belongs to that system alone.
python3 - "$source_dir" "$build_dir/compile_commands.json" "$system" <<'PY' || failures=$((failures + 1))
import json, os, re, sys
source, database, system = sys.argv[1], sys.argv[2], sys.argv[3]
folders = {"linux": ["linux", "gtk"], "windows": ["windows", "webview2"], "macos": ["macos"]}
def owner(relative):
    for name, names in folders.items():
        if re.search(r"_%s\.cpp$" % name, relative) or any(("/%s/" % f) in "/" + relative for f in names):
            return name
    return None
compiled = {os.path.relpath(os.path.realpath(e["file"]), os.path.realpath(source)) for e in json.load(open(database))}
compiled = {c for c in compiled if c.startswith("src/")}
shell_built = any(c.startswith("src/shell/") for c in compiled)
bad = 0
for folder in ["src/platform", "src/manager", "src/shell"]:
    if folder == "src/shell" and not shell_built:
        continue
    for root, _, files in os.walk(os.path.join(source, folder)):
        for name in files:
            if not name.endswith(".cpp"):
                continue
            relative = os.path.relpath(os.path.join(root, name), source)
            belongs = owner(relative)
            if belongs not in (None, system) and relative in compiled:
                print("FAIL: %s of %s is compiled in the %s build" % (relative, belongs, system)); bad += 1
            if belongs == system and relative not in compiled:
                print("FAIL: %s of %s is not compiled" % (relative, system)); bad += 1
if not any(owner(c) == system for c in compiled):
    print("FAIL: no file of %s was compiled at all" % system); bad += 1
sys.exit(1 if bad else 0)
PY

if ((failures)); then exit 1; fi
echo "the system choice holds for $system"
