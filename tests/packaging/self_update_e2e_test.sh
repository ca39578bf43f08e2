#!/usr/bin/env bash
# The manager's own update from one installed version to the next, with real parts only:
# version A (this build) installed by its Linux installer into a scratch home; version B, a
# second build of the same tree with a higher KRL_VERSION, made into a signed release by
# scripts/release.sh and served by krl-devserver --app-releases; the installed A's
# `krl update-self` finds B, checks its signature, starts the installer and exits 0; the
# installer replaces A with B and starts the window again (under Xvfb).
#
# Then the same update cut short: the installer is killed while it unpacks B beside A.
# A must still start, and the next update must go through.
#
#   self_update_e2e_test.sh BUILD_DIR INSTALLER DEVSERVER ARTIFACTS_DIR
set -uo pipefail
build=$1 installer=$2 devserver=$3 artifacts=$4
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
source "$here/check.sh"
mkdir -p "$artifacts"

version_a=$(sed -n 's/^KRL_VERSION:STRING=//p' "$build/CMakeCache.txt")
# B: one more piece (0.4.10 -> 0.4.10.1) or, with four pieces already, the last one raised.
IFS=. read -r -a pieces <<<"$version_a"
if [ "${#pieces[@]}" -lt 4 ]; then version_b=$version_a.1; else
  pieces[3]=$((pieces[3] + 1))
  version_b=$(IFS=.; echo "${pieces[*]}")
fi
echo "A = $version_a, B = $version_b"

# --- B: a real release, built from this tree ---------------------------------------------
releases="$scratch/releases"
started=$SECONDS
# Notes as a person writes them: a line break, a tab, a control character.
notes=$(printf 'Faster start\nFixed:\tthe \001 bell\302\233 and "quotes"')
if ! "$source_dir/scripts/release.sh" --linux-only --build-dir "$build/e2e-release-$version_b" --notes "$notes" \
  "$version_b" "$source_dir/devserver/dev-update-key.private" "$releases"; then
  echo "FAIL release.sh could not make version $version_b" >&2
  exit 1
fi
echo "release $version_b made in $((SECONDS - started)) s"
check "release.sh wrote the records" test -f "$releases/releases.json" -a -x "$releases/linux/Kavrel-Plugins-Manager-setup"
check "the records are valid JSON with the notes as they were given" node -e '
const [file, notes] = process.argv.slice(1);
const records = JSON.parse(require("fs").readFileSync(file, "utf8")).releases;
process.exit(records.length === 1 && records[0].notes === notes ? 0 : 1);' "$releases/releases.json" "$notes"
# Published beside the installer for those who download it by hand: the record's signature,
# which an installation for every account needs.
check "the installer's signature lies beside it, the same as the record's" node -e '
const fs = require("fs");
const [records, sig] = process.argv.slice(1);
process.exit(JSON.parse(fs.readFileSync(records, "utf8")).releases[0].signature + "\n" === fs.readFileSync(sig, "utf8") ? 0 : 1);
' "$releases/releases.json" "$releases/linux/Kavrel-Plugins-Manager-setup.sig"

# A folder whose records do not describe its files is refused at start.
cp -r "$releases" "$scratch/bad-releases"
echo "one more line" >>"$scratch/bad-releases/linux/Kavrel-Plugins-Manager-setup"
check_fails "the server refuses a release whose file was changed after signing" 2 \
  "\"size\" is not the size of linux/Kavrel-Plugins-Manager-setup" \
  "$devserver" --port 0 --app-releases "$scratch/bad-releases"

# --- a display, the vendor's server -----------------------------------------------------
start_xvfb || { echo "FAIL Xvfb did not start" >&2; exit 1; }

"$devserver" --port 0 --app-releases "$releases" --codes-file "$scratch/codes.txt" >"$scratch/devserver.out" 2>&1 &
server_pid=$!
cleanup_steps+=("kill $server_pid")
wait_for 20 grep -q 'listening on' "$scratch/devserver.out" 2>/dev/null || { cat "$scratch/devserver.out"; echo "FAIL the server did not start" >&2; exit 1; }
server=$(sed -n 's/.*listening on //p' "$scratch/devserver.out")
dev_key=$(tr -d '[:space:]' <"$source_dir/devserver/dev-update-key.public")

# The environment of a person's session: a home, a runtime folder, the display.
as_person() {  # as_person HOME COMMAND...
  local home=$1
  shift
  env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$home.run" TMPDIR="$home.run" \
    KRL_SERVER="$server" KRL_UPDATE_KEY="$dev_key" KRL_VST3_ROOT="$home/vst3" "$@"
}
new_person() {  # new_person HOME: A installed, signed in, a language chosen in the window
  local home=$1 code
  mkdir -p "$home" "$home.run"
  chmod 700 "$home.run"
  as_person "$home" "$installer" >/dev/null || return 1
  as_person "$home" "$home/.local/bin/krl" invoke send_code '{"email":"me@example.org"}' >/dev/null || return 1
  code=$(tail -n 1 "$scratch/codes.txt" | cut -d ' ' -f 2)
  as_person "$home" "$home/.local/bin/krl" invoke sign_in "{\"code\":\"$code\",\"email\":\"me@example.org\"}" >/dev/null ||
    return 1
  mkdir -p "$home/.local/share/com.kavrel.pluginsmanager"
  echo 'krl-lang=ru' >"$home/.local/share/com.kavrel.pluginsmanager/kept-by-the-update"
}
# The sign-in and a file of the window's data folder (the window itself writes the rest).
user_data() {
  sha256sum "$1/.config/Kavrel/Plugins Manager/session.json" "$1/.local/share/com.kavrel.pluginsmanager/kept-by-the-update"
}
installed_version() { as_person "$1" "$1/.local/opt/kavrel-plugins-manager/krl" --version; }
is_version() { [ "$(installed_version "$1")" = "$2" ]; }
# Waits for the swap by reading the link alone: running the old copy's krl to ask its version
# while the installer swaps would be a program of the old copy, which the installer rightly
# keeps in place until it ends.
swapped_to() {  # swapped_to HOME OLD_COPY VERSION
  wait_for 60 bash -c '[ "$(readlink -f "$1/.local/opt/kavrel-plugins-manager")" != "$2" ]' _ "$1" "$2" && is_version "$1" "$3"
}
window_from() {  # the id of a window process running from the installed copy
  local pid
  pid=$(process_from "$(readlink -f "$1/.local/opt/kavrel-plugins-manager")") || return 1
  [[ "$(readlink "/proc/$pid/exe")" == */kavrel-plugins-manager ]] && echo "$pid"
}

# --- A -> B ------------------------------------------------------------------------------
home="$scratch/person"
check "A is installed" new_person "$home"
check_output "the installed copy is A" "$version_a" installed_version "$home"
data_before=$(user_data "$home")
copy_before=$(readlink -f "$home/.local/opt/kavrel-plugins-manager")
out=$(as_person "$home" "$home/.local/bin/krl" update-self 2>&1)
status=$?
echo "krl update-self: $out"
check "A's krl update-self finds B, checks it, starts its installer and exits 0" [ "$status" -eq 0 ]
check "B replaces A within a minute" swapped_to "$home" "$copy_before" "$version_b"
window_running() { window_from "$1" >/dev/null; }
check "the installer starts the window again" wait_for 30 window_running "$home"
window=$(window_from "$home")
if [ -n "$window" ]; then
  sleep 3
  check "the restarted window keeps running" kill -0 "$window"
  command -v import >/dev/null && import -display "$DISPLAY" -window root "$artifacts/restarted-window.png" 2>/dev/null
  kill "$window"
fi
state=$(as_person "$home" "$home/.local/bin/krl" invoke state)
echo "state: $state"
check "the installed copy reports B" grep -q "\"version\":\"$version_b\"" <<<"$state"
check "the sign-in is kept" grep -q '"signed_in":true' <<<"$state"
check "the user's data is kept byte for byte" [ "$(user_data "$home")" = "$data_before" ]
check_output "B may replace itself in turn" "true" as_person "$home" "$home/.local/bin/krl" invoke can_self_update
check "no update folder is left behind" [ ! -e "$home.run/kavrel-plugins-manager-update" ]
check "one copy in ~/.local/opt" [ "$(find "$home/.local/opt" -mindepth 1 -maxdepth 1 -type d | wc -l)" -eq 1 ]
check "a later update-self finds nothing newer" \
  grep -q "This is the newest version" <<<"$(as_person "$home" "$home/.local/bin/krl" update-self 2>&1)"

# --- the same update, cut short -----------------------------------------------------------
home="$scratch/person-cut"
check "A is installed again" new_person "$home"
copy_a=$(readlink -f "$home/.local/opt/kavrel-plugins-manager")
data_before=$(user_data "$home")
installer_pid() {
  pgrep -o -x -f "/bin/sh $home.run/kavrel-plugins-manager-update/Kavrel-Plugins-Manager-setup --update --restart"
}
# A manager that is still open holds the installer at its start (it waits for it to close):
# krl asking its question on the terminal.
mkdir -p "$home/.vst3/presets/Kavrel/tape-echo"
echo preset >"$home/.vst3/presets/Kavrel/tape-echo/Warm.vstpreset"
mkfifo "$scratch/answer"
as_person "$home" "$home/.local/bin/krl" presets tape-echo "Tape Echo" --delete <"$scratch/answer" >/dev/null 2>&1 &
exec 7>"$scratch/answer"
check "update-self starts the installer" as_person "$home" "$home/.local/bin/krl" update-self
pid=$(wait_for 20 installer_pid >/dev/null && installer_pid)
cut=0
if [ -n "$pid" ]; then
  # Held, the open manager closed, then let go in small steps until B is being unpacked
  # beside A, and killed with everything it started: a crash or a power cut mid-update.
  kill -STOP -- "-$pid"
  echo n >&7
  exec 7>&-
  for ((i = 0; i < 3000; i++)); do
    if [ -n "$(find "$home/.local/opt" -mindepth 2 -maxdepth 2 -path "*/kavrel-plugins-manager-$version_b.*/.unpack-errors")" ]; then
      cut=1
      break
    fi
    kill -CONT -- "-$pid"
    sleep 0.005
    kill -STOP -- "-$pid" 2>/dev/null || break
  done
  kill -KILL -- "-$pid" 2>/dev/null
else
  echo "the installer was not found among:" >&2
  pgrep -a -f Kavrel-Plugins-Manager-setup >&2
fi
check "the installer was killed while it unpacked B" [ "$cut" -eq 1 ]
# As root, the installer works on its own copy of itself in /var/tmp, which the kill leaves.
root_copies() {
  find /var/tmp -maxdepth 1 -user root -type d -regextype posix-extended \
    -regex '/var/tmp/kavrel-plugins-manager-setup\.[1-9][0-9]*-[A-Za-z0-9]{6}'
}
killed_copies=
[ "$(id -u)" -eq 0 ] && killed_copies=$(root_copies)
check "the installed copy is still A's" [ "$(readlink -f "$home/.local/opt/kavrel-plugins-manager")" = "$copy_a" ]
check_output "A still starts" "$version_a" installed_version "$home"
check "A's state answers" grep -q "\"version\":\"$version_a\"" <<<"$(as_person "$home" "$home/.local/bin/krl" invoke state)"
check "A's window opens after the cut" stays_up 4 as_person "$home" "$home/.local/bin/kavrel-plugins-manager"
check "the user's data is kept after the cut" [ "$(user_data "$home")" = "$data_before" ]
# The next attempt clears what the cut left (the half-unpacked copy, the update folder).
check "the next update-self goes through" as_person "$home" "$home/.local/bin/krl" update-self
check "B replaces A on the second attempt" swapped_to "$home" "$copy_a" "$version_b"
window=$(wait_for 30 window_from "$home" >/dev/null && window_from "$home")
[ -n "$window" ] && kill "$window"
running_from_a=$(for exe in $(find /proc/[0-9]*/exe -maxdepth 0 -lname "$copy_a/*" 2>/dev/null); do d=${exe%/exe}; tr '\0' ' ' <"$d/cmdline"; echo; done)
check "the half-unpacked copy is gone (in ~/.local/opt: $(ls -A "$home/.local/opt" | tr '\n' ' '); running from A: ${running_from_a:-nothing})" \
  [ "$(find "$home/.local/opt" -mindepth 1 -maxdepth 1 -type d | wc -l)" -eq 1 ]
check "no update folder is left behind" [ ! -e "$home.run/kavrel-plugins-manager-update" ]
if [ "$(id -u)" -eq 0 ]; then
  check "the killed update had its copy of the installer in /var/tmp" [ -n "$killed_copies" ]
  left=$(for copy in $killed_copies; do [ -e "$copy" ] && echo "$copy"; done)
  check "which the next update removed (left: ${left:-nothing})" [ -z "$left" ]
fi
finish
