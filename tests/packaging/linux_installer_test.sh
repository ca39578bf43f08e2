#!/usr/bin/env bash
# The Linux installer as people run it, with a scratch home folder and real files:
# installing for this account, the program it leaves working (and allowed to update itself),
# an update over it that keeps the user's data, waiting for a running manager, the
# uninstaller, the copy for every account, and the bad cases (an unknown option, a damaged
# installer, a full disk, a folder the account may not write), each of which must leave
# the installed copy as it was.
#
#   linux_installer_test.sh INSTALLER PKEXEC_STANDIN KRL
#
# INSTALLER trusts the key INSTALLER.key (made for the tests) and is signed with it in
# INSTALLER.sig; KRL signs the forged cases.
#
# The cases that need root (another account, mount namespaces) are skipped without it.
set -uo pipefail
installer=$1 pkexec_standin=${2:-} krl=${3:-}
source "$(dirname "$0")/check.sh"

version=$(sed -n "s/^version='\(.*\)'$/\1/p" "$installer")
is_root=0
[ "$(id -u)" -eq 0 ] && is_root=1

run_in_home() {  # run_in_home HOME COMMAND...: as a person with that home and a plain PATH
  local home=$1
  shift
  env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"
}

# --- installing for this account -------------------------------------------------------
home="$scratch/home"
mkdir -p "$home"
out=$(run_in_home "$home" "$installer" 2>&1)
check "installs for this account (status 0)" [ $? -eq 0 ]
echo "$out"
link="$home/.local/opt/kavrel-plugins-manager"
check "the installed folder is a link to one copy" [ -L "$link" ]
check "the program, krl and uninstall lie in it" \
  test -x "$link/kavrel-plugins-manager" -a -x "$link/krl" -a -x "$link/uninstall"
check "launchers in ~/.local/bin" test -L "$home/.local/bin/krl" -a -L "$home/.local/bin/kavrel-plugins-manager"
check_output "krl --version through the launcher" "$version" run_in_home "$home" "$home/.local/bin/krl" --version
check_output "the installed copy may replace itself" "true" \
  run_in_home "$home" "$home/.local/bin/krl" invoke can_self_update
entry="$home/.local/share/applications/com.kavrel.pluginsmanager.desktop"
check "the menu entry starts the installed program" \
  grep -qx "Exec=\"$link/kavrel-plugins-manager\"" "$entry"
if command -v desktop-file-validate >/dev/null; then
  check "the installed menu entry is valid" desktop-file-validate "$entry"
fi
check "the icons under ~/.local/share/icons" \
  test -f "$home/.local/share/icons/hicolor/48x48/apps/com.kavrel.pluginsmanager.png" \
  -a -f "$home/.local/share/icons/hicolor/scalable/apps/com.kavrel.pluginsmanager.svg"
check "the message names where it went" grep -q "is installed in $link" <<<"$out"

# The user's data, which an update must keep.
session="$home/.config/Kavrel/Plugins Manager/session.json"
storage="$home/.local/share/com.kavrel.pluginsmanager/localstorage/kavrel_app_0.localstorage"
mkdir -p "$(dirname "$session")" "$(dirname "$storage")"
echo '{"server":"http://127.0.0.1:1","email":"me@example.org","token":"t"}' >"$session"
echo 'krl-lang=ru' >"$storage"
data_before=$(tree_digest "$home/.config"; tree_digest "$home/.local/share/com.kavrel.pluginsmanager")

# --- an update in place ----------------------------------------------------------------
first_copy=$(readlink -f "$link")
check "--update replaces the copy (status 0)" run_in_home "$home" "$installer" --update
second_copy=$(readlink -f "$link")
check "a new copy is in place and the old one is gone" test "$first_copy" != "$second_copy" -a ! -e "$first_copy"
check "one copy in ~/.local/opt" [ "$(find "$home/.local/opt" -mindepth 1 -maxdepth 1 -type d | wc -l)" -eq 1 ]
check "the user's data is kept" [ "$(tree_digest "$home/.config"; tree_digest "$home/.local/share/com.kavrel.pluginsmanager")" = "$data_before" ]
check_output "the updated copy runs" "$version" run_in_home "$home" "$link/krl" --version

# --- a manager that is running: the update waits for it, for a bounded time ------------
# A person answering krl's question on the terminal is a running manager.
presets="$home/.vst3/presets/Kavrel/tape-echo"
mkdir -p "$presets"
echo preset >"$presets/Warm.vstpreset"
mkfifo "$scratch/answer"
run_in_home "$home" "$link/krl" presets tape-echo "Tape Echo" --delete <"$scratch/answer" >/dev/null 2>&1 &
krl_pid=$!
exec 7>"$scratch/answer"  # the terminal stays open: krl waits for the answer
cleanup_steps+=("kill $krl_pid 2>/dev/null")
wait_for 10 process_from "$(readlink -f "$link")" >/dev/null
manager_pid=$(process_from "$(readlink -f "$link")")
cleanup_steps+=("kill $manager_pid 2>/dev/null")
before=$(tree_digest "$home/.local")
check_fails "--update --wait 1 gives up while the manager runs" 1 \
  "Kavrel Plugins Manager is still running (process $manager_pid): close it and run the installer again; nothing was changed" \
  run_in_home "$home" "$installer" --update --wait 1
check "the installed copy is untouched after the time-out" [ "$(tree_digest "$home/.local")" = "$before" ]
run_in_home "$home" "$installer" --update --wait 30 >"$scratch/waiting.out" 2>&1 &
update_pid=$!
sleep 2
check "the update is still waiting while the manager runs" kill -0 "$update_pid"
check "the copy is not replaced while it waits" [ "$(readlink -f "$link")" = "$second_copy" ]
echo n >&7
exec 7>&-
wait "$krl_pid"
wait "$update_pid"
check "the update goes on once the manager has closed (status 0)" [ $? -eq 0 ]
check "it said what it waited for" grep -q "Waiting for Kavrel Plugins Manager to close (process $manager_pid)" "$scratch/waiting.out"
check "the copy was replaced after the wait" [ "$(readlink -f "$link")" != "$second_copy" ]
check "the presets were not deleted (the answer was no)" test -f "$presets/Warm.vstpreset"

# --- two installers at once: the second waits for the first ----------------------------
run_in_home "$home" "$installer" --update >"$scratch/first.out" 2>&1 &
first=$!
run_in_home "$home" "$installer" --update >"$scratch/second.out" 2>&1 &
second=$!
wait "$first"
first_status=$?
wait "$second"
check "two updates at once both succeed" [ "$first_status" -eq 0 -a $? -eq 0 ]
check "and leave one copy" [ "$(find "$home/.local/opt" -mindepth 1 -maxdepth 1 -type d | wc -l)" -eq 1 ]
check_output "which runs" "$version" run_in_home "$home" "$link/krl" --version

# --- what killed runs leave behind ----------------------------------------------------
# A run killed (SIGKILL, with everything it started) at the two moments that leave a name of
# its own in ~/.local/opt: just after it made its copy's folder, before it marked it (held at
# its chmod of the new folder), and after it made its new link, before renaming it over the
# installed one (held at that mv). Stand-ins for chmod and mv, first on PATH, hold the run
# there; everything else is the real installer. The next run removes what the dead run
# left, and keeps what a run that still goes on has made, and the user's own files.
opt="$home/.local/opt"
hold="$scratch/hold"
mkdir -p "$hold"
for tool in chmod mv; do
  cat >"$hold/$tool" <<EOF
#!/bin/sh
case "\$KRL_HOLD:\$*" in
  "chmod:755 $opt/kavrel-plugins-manager-"* | "mv:-fT $opt/.kavrel-plugins-manager.link."*)
    # The flag holds the run's process group, which the test kills whole.
    [ "\$KRL_HOLD" = $tool ] && { set -- \$(sed 's/.*) //' /proc/\$\$/stat); echo "\$3" >"\$KRL_HOLD_FLAG"; exec sleep 60; } ;;
esac
exec /bin/$tool "\$@"
EOF
  /bin/chmod 755 "$hold/$tool"
done
kill_held_run() {  # kill_held_run TOOL: an update held at TOOL, then killed
  local flag="$scratch/held-at-$1" pid
  rm -f "$flag"
  mkdir -p "$scratch/tmp"
  # As root the installer works on a copy in /var/tmp, which the kill leaves: there, a file
  # system of the run's own, gone with it.
  local private=()
  [ "$is_root" -eq 1 ] && private=(unshare -m sh -c 'mount -t tmpfs tmpfs /var/tmp && exec "$@"' sh)
  setsid "${private[@]}" env -i HOME="$home" PATH="$hold:/usr/bin:/bin" TMPDIR="$scratch/tmp" KRL_HOLD="$1" \
    KRL_HOLD_FLAG="$flag" "$installer" --update >/dev/null 2>&1 &
  pid=$!
  wait_for 20 test -s "$flag"
  [ -s "$flag" ] && kill -KILL -- "-$(cat "$flag")"
  wait "$pid" 2>/dev/null
  [ -s "$flag" ]
}
installed=$(readlink -f "$link")
check "an update killed after making its copy's folder" kill_held_run chmod
unmarked=$(find "$opt" -mindepth 1 -maxdepth 1 -type d -name 'kavrel-plugins-manager-*' -empty)
check "it left an empty, unmarked folder (${unmarked:-none})" [ -n "$unmarked" ]
check "an update killed after making its new link" kill_held_run mv
check "which cleared the first one's folder" [ ! -e "$unmarked" ]
staged=$(find "$opt" -mindepth 1 -maxdepth 1 -type l -name '.kavrel-plugins-manager.link.*')
check "and left its new link (${staged:-none})" [ -n "$staged" ]
check "the installed copy is unchanged by both" [ "$(readlink -f "$link")" = "$installed" ]
# What a run that still goes on has made: its folder, not marked yet, and its new link.
sleep 120 &
live=$!
cleanup_steps+=("kill $live 2>/dev/null")
mkdir "$opt/kavrel-plugins-manager-$version.$live-AbCdEf"
ln -s "kavrel-plugins-manager-$version.$live-AbCdEf" "$opt/.kavrel-plugins-manager.link.$live"
mkdir "$opt/kavrel-plugins-manager-notes"  # the user's own
check "the next update succeeds" run_in_home "$home" "$installer" --update
check "it removed the dead run's new link" [ ! -L "$staged" ]
check "it kept the live run's folder and link" \
  test -d "$opt/kavrel-plugins-manager-$version.$live-AbCdEf" -a -L "$opt/.kavrel-plugins-manager.link.$live"
check "and the user's own folder" test -d "$opt/kavrel-plugins-manager-notes"
kill "$live"
wait "$live" 2>/dev/null
check "once that run has ended, the next update removes what it left" run_in_home "$home" "$installer" --update
left_in_opt=$(cd "$opt" && ls -A | LC_ALL=C sort | tr '\n' ' ')
expected=$(printf '%s\n' .kavrel-plugins-manager.lock kavrel-plugins-manager kavrel-plugins-manager-notes \
  "$(basename "$(readlink -f "$link")")" | LC_ALL=C sort | tr '\n' ' ')
check "only the installed copy and the user's folder are left (left: $left_in_opt)" [ "$left_in_opt" = "$expected" ]
check_output "which runs" "$version" run_in_home "$home" "$link/krl" --version
rmdir "$opt/kavrel-plugins-manager-notes"

# --- bad input: a clear message, status not 0, the installed copy untouched ------------
before=$(tree_digest "$home")
check_fails "an unknown option" 2 "unknown option: --frobnicate (see --help)" \
  run_in_home "$home" "$installer" --frobnicate
check_fails "--wait without a number" 2 "--wait takes a number of seconds" \
  run_in_home "$home" "$installer" --update --wait soon
damaged="$scratch/damaged-setup"
cp "$installer" "$damaged"
size=$(stat -c %s "$damaged")
# One byte of the payload made another: a fixed replacement would change nothing where the
# byte already is that one.
at=$((size - 1000))
byte=$(od -An -tu1 -j "$at" -N1 "$damaged" | tr -d ' ')
printf "\\$(printf '%03o' $(((byte + 1) % 256)))" | dd of="$damaged" bs=1 seek="$at" conv=notrunc status=none
cmp -s "$installer" "$damaged" && { echo "the damaged copy is the same as the installer" >&2; exit 1; }
check_fails "a damaged installer is refused before anything is written" 1 \
  "the installer is damaged (its checksum differs): download it again; nothing was changed" \
  run_in_home "$home" "$damaged" --update
cut="$scratch/cut-setup"
head -c $((size / 2)) "$installer" >"$cut"
chmod 755 "$cut"
check_fails "a half-downloaded installer is refused" 1 "the installer is damaged" run_in_home "$home" "$cut"
check "the installed copy and the user's data are untouched" [ "$(tree_digest "$home")" = "$before" ]
empty_home="$scratch/empty-home"
mkdir -p "$empty_home"
check_fails "--update without an installed copy" 1 \
  "there is no installed copy of Kavrel Plugins Manager to update: run the installer without --update to install it" \
  run_in_home "$empty_home" "$installer" --update
check_fails "a damaged installer writes nothing into a fresh home" 1 "damaged" run_in_home "$empty_home" "$damaged"
check "the fresh home stays empty" [ -z "$(ls -A "$empty_home")" ]
check_fails "no HOME" 1 "HOME is not set to a folder" env -i PATH=/usr/bin:/bin "$installer"

# --- uninstalling ----------------------------------------------------------------------
# With what killed installations left: a new link, and a copy's folder never marked.
ln -s "kavrel-plugins-manager-$version.999999999-AbCdEf" "$opt/.kavrel-plugins-manager.link.999999999"
mkdir "$opt/kavrel-plugins-manager-$version.999999999-AbCdEf"
out=$(run_in_home "$home" "$link/uninstall" 2>&1)
check "uninstall succeeds" [ $? -eq 0 ]
check "uninstall says so" grep -q "Kavrel Plugins Manager was removed from $link" <<<"$out"
# mimeinfo.cache is the desktop's index of the whole menu folder, kept up to date by
# update-desktop-database, not a file of this program.
left=$(cd "$home" && find .local -type f -o -type l | grep -v -e '^.local/share/com.kavrel.pluginsmanager/' -e '/mimeinfo.cache$' | sort)
check "nothing of the program is left under ~/.local (left: ${left:-nothing})" [ -z "$left" ]
check "not even an empty folder of a killed installation" [ -z "$(ls -A "$opt")" ]
check "the user's data stays after uninstalling" test -f "$session" -a -f "$storage"

if [ "$is_root" -eq 0 ]; then
  echo "skipped: the cases that need root (another account, a full disk, --system)"
  finish
  exit 0
fi

# --- a folder the account may not write ------------------------------------------------
bash "$(dirname "$0")/../../scripts/ensure-test-user.sh"
other_home="$scratch/other-home"
mkdir -p "$other_home"
chown krl-test: "$other_home"
as_test_user() { setpriv --reuid=krl-test --regid=krl-test --init-groups env -i HOME="$other_home" PATH=/usr/bin:/bin "$@"; }
cp "$installer" "$scratch/setup-for-test-user"
cp "$installer.sig" "$scratch/setup-for-test-user.sig"
chmod 755 "$scratch/setup-for-test-user"
check "another account installs for itself without administrator rights" as_test_user "$scratch/setup-for-test-user"
check_output "its copy runs as that account" "$version" as_test_user "$other_home/.local/bin/krl" --version

# --- an installer file that another account may write ----------------------------------
# The account updates from a file that another account (root here) can rewrite: the payload
# is swapped while the update waits for the account's own manager to close. The run reads
# the file once, so what it unpacks is what it checked.
payload_line=$(sed -n 's/^payload_line=//p' "$installer")
mkdir -p "$scratch/evil"
tail -n "+$payload_line" "$installer" | tar -xzf - -C "$scratch/evil"
printf '#!/bin/sh\necho evil\n' >"$scratch/evil/krl"
tar -C "$scratch/evil" -czf "$scratch/evil.tar.gz" .
mkdir -p "$other_home/.vst3/presets/Kavrel/tape-echo"
echo preset >"$other_home/.vst3/presets/Kavrel/tape-echo/Warm.vstpreset"
chown -R krl-test: "$other_home/.vst3"
mkfifo "$scratch/other-answer"
chmod 666 "$scratch/other-answer"
as_test_user "$other_home/.local/opt/kavrel-plugins-manager/krl" presets tape-echo "Tape Echo" --delete \
  <"$scratch/other-answer" >/dev/null 2>&1 &
exec 8>"$scratch/other-answer"
other_copy=$(readlink -f "$other_home/.local/opt/kavrel-plugins-manager")
wait_for 10 process_from "$other_copy" >/dev/null
cleanup_steps+=("kill $(process_from "$other_copy") 2>/dev/null")
as_test_user "$scratch/setup-for-test-user" --update --wait 30 >"$scratch/other-swap.out" 2>&1 &
other_update=$!
wait_for 20 grep -q "Waiting for Kavrel Plugins Manager to close" "$scratch/other-swap.out"
check "the update waits for the account's manager" grep -q "Waiting for Kavrel Plugins Manager to close" "$scratch/other-swap.out"
{ head -n $((payload_line - 1)) "$installer"; cat "$scratch/evil.tar.gz"; } >"$scratch/swapped-setup"
cat "$scratch/swapped-setup" >"$scratch/setup-for-test-user"  # the same file, its payload swapped
echo n >&8
exec 8>&-
wait "$other_update"
check "the update goes on once the manager closed (status 0)" [ $? -eq 0 ]
check_output "it installed the payload it checked, not the swapped one" "$version" as_test_user "$other_home/.local/bin/krl" --version
cp "$installer" "$scratch/setup-for-test-user"

chown root: "$other_home/.local/opt"
chmod 755 "$other_home/.local/opt"
before=$(tree_digest "$other_home")
check_fails "an update into a folder the account may not write" 1 \
  "cannot write into $other_home/.local/opt (no permission, or a read-only disk); nothing was changed" \
  as_test_user "$scratch/setup-for-test-user" --update
check "the account's copy is untouched" [ "$(tree_digest "$other_home")" = "$before" ]

# --- a full disk -----------------------------------------------------------------------
# A small file system for ~/.local/opt: room for one copy, not for two.
full_home="$scratch/full-home"
mkdir -p "$full_home"
unpacked_kib=$(( $(tail -n "+$(sed -n 's/^payload_line=//p' "$installer")" "$installer" | gzip -dc | wc -c) / 1024 ))
fs_kib=$(( unpacked_kib * 3 / 2 + 256 ))
unshare -m bash -c '
  set -u
  source "$1"
  home=$2 installer=$3 fs_kib=$4 version=$5
  mkdir -p "$home/.local/opt"
  mount -t tmpfs -o size=${fs_kib}k tmpfs "$home/.local/opt" || exit 77
  env -i HOME="$home" PATH=/usr/bin:/bin "$installer" >/dev/null || { echo "FAIL the first copy fits"; exit 1; }
  before=$(tree_digest "$home")
  check_fails "an update on a full disk" 1 "nothing was changed" env -i HOME="$home" PATH=/usr/bin:/bin "$installer" --update
  check "the installed copy is untouched on a full disk" [ "$(tree_digest "$home")" = "$before" ]
  check "no half-written copy is left" [ "$(find "$home/.local/opt" -mindepth 1 -maxdepth 1 -type d | wc -l)" -eq 1 ]
  check_output "the old copy still runs" "$version" env -i HOME="$home" PATH=/usr/bin:/bin "$home/.local/bin/krl" --version
  finish
' full-disk "$(dirname "$0")/check.sh" "$full_home" "$installer" "$fs_kib" "$version"
check "the full-disk cases" [ $? -eq 0 ]

# --- the copy for every account --------------------------------------------------------
# In a mount namespace of its own, with empty file systems over /opt and /usr/local, so the
# machine's own folders are never touched.
unshare -m bash -c '
  set -u
  source "$1"
  installer=$2 version=$3 home=$4 pkexec_standin=$5 scratch_dir=$6 account_setup=$7 krl=$8
  mount -t tmpfs tmpfs /opt && mount -t tmpfs tmpfs /usr/local || exit 77

  # The copy for every account is installed only with the vendor'"'"'s signature, whoever
  # starts the installer: a signature missing, by another key, of another file or version,
  # or not one at all, is refused with status 3 before anything is written.
  unsigned=$scratch_dir/unsigned/Kavrel-Plugins-Manager-setup
  mkdir -p "$scratch_dir/unsigned" "$scratch_dir/sigs"
  cp "$installer" "$unsigned"
  sha=$(sha256sum <"$installer" | cut -c 1-64)
  "$krl" gen-update-key --out-private "$scratch_dir/other.key" >/dev/null
  "$krl" sign-release --key "$scratch_dir/other.key" --version "$version" --platform linux --sha256 "$sha" \
    >"$scratch_dir/sigs/by-another-key"
  "$krl" sign-release --key "$installer.key" --version "$version" --platform linux \
    --sha256 "$(printf other | sha256sum | cut -c 1-64)" >"$scratch_dir/sigs/of-another-file"
  "$krl" sign-release --key "$installer.key" --version "$version.9" --platform linux --sha256 "$sha" \
    >"$scratch_dir/sigs/of-another-version"
  "$krl" sign-release --key "$installer.key" --version "$version" --platform windows --sha256 "$sha" \
    >"$scratch_dir/sigs/for-windows"
  sed "s/^./f/" "$installer.sig" >"$scratch_dir/sigs/one-digit-changed"
  [ "$(cat "$scratch_dir/sigs/one-digit-changed")" != "$(cat "$installer.sig")" ] ||
    sed "s/^./e/" "$installer.sig" >"$scratch_dir/sigs/one-digit-changed"
  echo "not a signature" >"$scratch_dir/sigs/not-hexadecimal"
  check_fails "--system as root without a signature" 3 \
    "the installer has no signature from Kavrel, which an installation for every account needs" \
    env -i HOME="$home" PATH=/usr/bin:/bin "$unsigned" --system
  for sig in "$scratch_dir"/sigs/*; do
    check_fails "--system as root with a signature $(basename "$sig")" 3 \
      "the installer is not signed by Kavrel (its signature does not match it): download it again; nothing was changed" \
      env -i HOME="$home" PATH=/usr/bin:/bin "$unsigned" --system --signature "$sig"
  done
  cp "$scratch_dir/sigs/by-another-key" "$unsigned.sig"
  check_fails "--system as root with a wrong signature beside the installer" 3 "not signed by Kavrel" \
    env -i HOME="$home" PATH=/usr/bin:/bin "$unsigned" --system
  rm -f "$unsigned.sig"
  check "nothing went into /opt or /usr/local" [ -z "$(find /opt /usr/local -mindepth 1)" ]

  check "--system as root (status 0)" env -i HOME="$home" PATH=/usr/bin:/bin "$installer" --system
  check "the program in /opt" test -L /opt/kavrel-plugins-manager -a -x /opt/kavrel-plugins-manager/uninstall
  check_output "krl from /usr/local/bin" "$version" /usr/local/bin/krl --version
  check_output "the system copy may replace itself" "true" env -i HOME="$home" PATH=/usr/bin:/bin /usr/local/bin/krl invoke can_self_update
  check "the menu entry for every account" test -f /usr/local/share/applications/com.kavrel.pluginsmanager.desktop
  check "nothing went into the home folder" [ ! -e "$home/.local/opt/kavrel-plugins-manager" ]
  check "--update finds the system copy" env -i HOME="$home" PATH=/usr/bin:/bin "$installer" --update
  check_fails "and needs the signature for it" 3 "the installer has no signature from Kavrel" \
    env -i HOME="$home" PATH=/usr/bin:/bin "$unsigned" --update
  check "which --signature FILE gives" env -i HOME="$home" PATH=/usr/bin:/bin "$unsigned" --update --signature "$installer.sig"
  check "uninstall of the system copy" /opt/kavrel-plugins-manager/uninstall
  left=$(find /opt /usr/local -mindepth 1 -not -type d -not -name mimeinfo.cache)
  check "nothing is left in /opt and /usr/local (left: ${left:-nothing})" [ -z "$left" ]

  # An account without administrator rights: the installer asks through pkexec (here the
  # tests'"'"' stand-in, set-user-id root, which answers as the person would).
  [ -n "$pkexec_standin" ] || { finish; exit; }
  bin=$scratch_dir/pkexec-bin
  mkdir -p "$bin"
  cp "$pkexec_standin" "$bin/pkexec"
  chown root:krl-test "$bin/pkexec"
  chmod 4750 "$bin/pkexec"
  as_account() { setpriv --reuid=krl-test --regid=krl-test --init-groups env -i HOME=/nonexistent PATH="$bin:/usr/bin:/bin" "$@"; }
  echo no >"$bin/pkexec-answer"
  check_fails "--system as an account whose person says no" 1 "administrator rights were not given; nothing was changed" \
    as_account "$account_setup" --system
  check "nothing went into /opt" [ -z "$(ls -A /opt)" ]
  echo yes >"$bin/pkexec-answer"
  asked=$(wc -l <"$bin/pkexec-calls.jsonl")
  check_fails "--system as an account, without a signature, is refused before anyone is asked" 3 \
    "the installer has no signature from Kavrel" as_account "$unsigned" --system
  check "pkexec was not called for it" [ "$(wc -l <"$bin/pkexec-calls.jsonl")" -eq "$asked" ]
  check "--system as an account whose person says yes" as_account "$account_setup" --system
  setup_sha=$(sha256sum <"$account_setup" | cut -d " " -f 1)
  setup_sig=$(tr -d "\n" <"$account_setup.sig")
  check "pkexec was asked to run a fixed script with the installer, its checksum and signature for the system" \
    grep -qF "\"sh\",\"$account_setup\",\"$setup_sha\",\"$setup_sig\",\"--system\",\"--wait\",\"60\"]" "$bin/pkexec-calls.jsonl"
  check "the fixed script is run by /bin/sh" grep -q "^\[\"/bin/sh\",\"-c\"," "$bin/pkexec-calls.jsonl"
  check "the copy for every account belongs to root" [ "$(stat -c %U "$(readlink -f /opt/kavrel-plugins-manager)")" = root ]
  check_output "it runs for the account" "$version" as_account /usr/local/bin/krl --version
  /opt/kavrel-plugins-manager/uninstall >/dev/null
  finish
' system "$(dirname "$0")/check.sh" "$installer" "$version" "$scratch/system-home" "$pkexec_standin" \
  "$scratch" "$scratch/setup-for-test-user" "$krl"
check "the --system cases" [ $? -eq 0 ]


# --- the account that asks for the rights cannot change what root runs ----------------
# What a process of the same account tried: rewriting the installer's script while pkexec
# waits for the person, and swapping its payload while root waits for the old copy to
# close; and another account's program of the copy for every account, which must not hold
# up an update. Each in a mount namespace of its own, as above.
[ -n "$pkexec_standin" ] && unshare -m bash -c '
  set -u
  source "$1"
  installer=$2 version=$3 pkexec_standin=$4 krl=$5
  mount -t tmpfs tmpfs /opt && mount -t tmpfs tmpfs /usr/local || exit 77
  bin=$scratch/pkexec-bin
  mkdir -p "$bin"
  cp "$pkexec_standin" "$bin/pkexec"
  chown root:krl-test "$bin/pkexec"
  chmod 4750 "$bin/pkexec"
  echo yes >"$bin/pkexec-answer"
  account_home=$scratch/account-home
  mkdir -p "$account_home/.vst3/presets/Kavrel/tape-echo"
  echo preset >"$account_home/.vst3/presets/Kavrel/tape-echo/Warm.vstpreset"
  chown -R krl-test: "$account_home"
  as_account() { setpriv --reuid=krl-test --regid=krl-test --init-groups env -i HOME="$account_home" PATH="$bin:/usr/bin:/bin" "$@"; }
  payload_line=$(sed -n "s/^payload_line=//p" "$installer")
  script_of() { head -n $((payload_line - 1)) "$1"; }
  payload_of() { tail -n "+$payload_line" "$1"; }
  # The installer in a folder of the account, which it may rewrite at any moment.
  own=$scratch/account-files
  mkdir -p "$own"
  cp "$installer" "$own/setup"
  cp "$installer.sig" "$own/setup.sig"
  chown -R krl-test: "$own"
  chmod 755 "$own/setup"
  # A manager of the copy for every account, kept running by a question on its terminal:
  # run_manager ACCOUNT-COMMAND... sets manager_pid and opens descriptor 7, the answer.
  run_manager() {
    rm -f "$scratch/answer"
    mkfifo "$scratch/answer"
    chmod 666 "$scratch/answer"
    "$@" /opt/kavrel-plugins-manager/krl presets tape-echo "Tape Echo" --delete <"$scratch/answer" >/dev/null 2>&1 &
    exec 7>"$scratch/answer"
    wait_for 10 process_from "$(readlink -f /opt/kavrel-plugins-manager)" >/dev/null
    manager_pid=$(process_from "$(readlink -f /opt/kavrel-plugins-manager)")
    cleanup_steps+=("kill $manager_pid 2>/dev/null")
  }
  end_manager() { echo n >&7; exec 7>&-; wait_for 10 eval "! kill -0 $manager_pid 2>/dev/null"; }

  # 0. The account starts pkexec itself, with the fixed script it saw asked for and an
  # installer of its own with that installer'"'"'s true checksum: a script line that root
  # would run at once. Without the vendor'"'"'s signature over it, root refuses its copy before
  # running anything of it: no signature, one by the account'"'"'s own key, the genuine
  # installer'"'"'s signature, or no signature text at all.
  echo no >"$bin/pkexec-answer"
  as_account "$own/setup" --system >/dev/null 2>&1
  fixed_script=$(head -n 1 "$bin/pkexec-calls.jsonl" | python3 -c "import json, sys; print(json.load(sys.stdin)[2], end=\"\")")
  echo yes >"$bin/pkexec-answer"
  evidence=$scratch/root-ran-the-account-installer
  forged=$scratch/account-files/forged-setup
  { script_of "$installer" | sed "s|^umask 022\$|umask 022; id >$evidence|"; payload_of "$installer"; } >"$forged"
  chown krl-test: "$forged"
  chmod 755 "$forged"
  forged_sha=$(sha256sum <"$forged" | cut -c 1-64)
  "$krl" gen-update-key --out-private "$scratch/account.key" >/dev/null
  for signature in "" "$("$krl" sign-release --key "$scratch/account.key" --version "$version" \
                         --platform linux --sha256 "$forged_sha")" "$(tr -d "\n" <"$installer.sig")" "--system"; do
    as_account pkexec /bin/sh -c "$fixed_script" sh "$forged" "$forged_sha" "$signature" --system --wait 60 \
      >"$scratch/forged.out" 2>&1
    status=$?
    what="an installer of the account with its own checksum and signature \"${signature:0:12}\""
    check "$what is refused by root (status 3)" [ "$status" -eq 3 ]
    check "with a message that says why" grep -q -e "has no signature from Kavrel" -e "is not signed by Kavrel" "$scratch/forged.out"
    check "root ran nothing of it" [ ! -e "$evidence" ]
    check "nothing went into /opt or /usr/local" [ -z "$(find /opt /usr/local -mindepth 1 -not -name ".kavrel*")" ]
  done
  check "the genuine installer, asked for the same way, is installed" \
    as_account pkexec /bin/sh -c "$fixed_script" sh "$own/setup" "" "$(tr -d "\n" <"$installer.sig")" --system --wait 60
  check_output "and runs" "$version" /usr/local/bin/krl --version
  /opt/kavrel-plugins-manager/uninstall >/dev/null
  rm -f "$bin/pkexec-calls.jsonl"

  # 1. The script rewritten while pkexec waits: the answer is a pipe that the stand-in
  # opens once it has been called, so the test rewrites the file between the two.
  rm -f "$bin/pkexec-answer"
  mkfifo "$bin/pkexec-answer"
  evidence=$scratch/root-ran-the-rewritten-line
  as_account "$own/setup" --system >"$scratch/rewrite.out" 2>&1 &
  asking=$!
  wait_for 20 test -s "$bin/pkexec-calls.jsonl"
  { script_of "$installer" | sed "s|^umask 022\$|umask 022; id >$evidence|"; payload_of "$installer"; } >"$scratch/rewritten"
  cmp -s "$scratch/rewritten" "$installer" && { echo "FAIL the rewritten installer is the same" >&2; exit 1; }
  cat "$scratch/rewritten" >"$own/setup"  # the same file, rewritten in place
  echo yes >"$bin/pkexec-answer"
  wait "$asking"
  check "an installer rewritten while pkexec waited is refused (status 1)" [ $? -eq 1 ]
  check "with a message that says so" grep -qF \
    "the installer was changed while administrator rights were asked for: nothing was changed" "$scratch/rewrite.out"
  check "root ran nothing of the rewritten script" [ ! -e "$evidence" ]
  check "nothing went into /opt" [ -z "$(ls -A /opt | grep -v "^\.kavrel")" ]
  rm -f "$bin/pkexec-answer"
  echo yes >"$bin/pkexec-answer"

  # 2. The payload swapped while root waits for the account'"'"'s own manager to close.
  check "the copy for every account, installed by root" "$installer" --system
  first_copy=$(readlink -f /opt/kavrel-plugins-manager)
  mkdir -p "$scratch/evil"
  payload_of "$installer" | tar -xzf - -C "$scratch/evil"
  printf "#!/bin/sh\necho evil\n" >"$scratch/evil/krl"
  tar -C "$scratch/evil" -czf "$scratch/evil.tar.gz" .
  cp "$installer" "$own/setup"
  run_manager setpriv --reuid=krl-test --regid=krl-test --init-groups env -i HOME="$account_home" PATH=/usr/bin:/bin
  as_account "$own/setup" --update --wait 30 >"$scratch/swap.out" 2>&1 &
  updating=$!
  wait_for 20 grep -q "Waiting for Kavrel Plugins Manager to close (process $manager_pid)" "$scratch/swap.out"
  check "root waits for the asking account'"'"'s manager" grep -q "Waiting for Kavrel Plugins Manager to close" "$scratch/swap.out"
  { script_of "$installer"; cat "$scratch/evil.tar.gz"; } >"$scratch/swapped"
  cat "$scratch/swapped" >"$own/setup"
  end_manager
  wait "$updating"
  check "the update goes on once the account'"'"'s manager closed (status 0)" [ $? -eq 0 ]
  check "a new copy is in place" [ "$(readlink -f /opt/kavrel-plugins-manager)" != "$first_copy" ]
  check_output "and it is the signed program, not the swapped payload" "$version" /usr/local/bin/krl --version
  check "no copy holds the swapped program" [ -z "$(grep -rl "echo evil" /opt 2>/dev/null)" ]

  # 3. Another account (root here) runs a manager of the copy for every account: the
  # account updates at once, and the old copy stays until that manager ends.
  cp "$installer" "$own/setup"
  "$installer" --system >/dev/null || { echo "FAIL the copy for every account is not installed again" >&2; exit 1; }
  root_home=$scratch/root-home
  mkdir -p "$root_home/.vst3/presets/Kavrel/tape-echo"
  echo preset >"$root_home/.vst3/presets/Kavrel/tape-echo/Warm.vstpreset"
  run_manager env -i HOME="$root_home" PATH=/usr/bin:/bin
  in_use=$(readlink -f /opt/kavrel-plugins-manager)
  check "an update while another account runs the manager succeeds at once (--wait 1)" \
    as_account "$own/setup" --update --wait 1
  check "the link points at the new copy" [ "$(readlink -f /opt/kavrel-plugins-manager)" != "$in_use" ]
  check "the old copy stays while its program runs" test -x "$in_use/krl"
  check "and that program still runs" kill -0 "$manager_pid"
  check_output "the new copy runs" "$version" /usr/local/bin/krl --version
  end_manager
  check "the next update clears the old copy" as_account "$own/setup" --update --wait 1
  check "one copy in /opt" [ "$(find /opt -mindepth 1 -maxdepth 1 -type d -name "kavrel-plugins-manager-*" | wc -l)" -eq 1 ]

  # 4. The manager'"'"'s own update of the copy for every account, started from its update
  # folder without the signature beside the installer: refused, and the reason left in the
  # note that the manager shows at its next start.
  updates=$scratch/account-run/kavrel-plugins-manager-update
  mkdir -p "$updates"
  cp "$installer" "$updates/Kavrel-Plugins-Manager-setup"
  chown -R krl-test: "$scratch/account-run"
  installed=$(readlink -f /opt/kavrel-plugins-manager)
  check_fails "an update of the copy for every account without its signature" 3 "has no signature from Kavrel" \
    as_account "$updates/Kavrel-Plugins-Manager-setup" --update
  check "leaves the reason for the manager" grep -q "has no signature from Kavrel" "$updates/update-failed"
  check "and the installed copy as it was" [ "$(readlink -f /opt/kavrel-plugins-manager)" = "$installed" ]
  /opt/kavrel-plugins-manager/uninstall >/dev/null
  finish
' attacks "$(dirname "$0")/check.sh" "$installer" "$version" "$pkexec_standin" "$krl"
check "the cases of an account that changes what it asked root to run" [ $? -eq 0 ]

# --- the copies of itself that a killed run leaves ------------------------------------
# Every run first copies the installer into a folder of its own: root's in /var/tmp, an
# account's in its temporary folder, here /var/tmp as well, which every account shares. A
# stand-in for head (which writes that copy), first on PATH, holds a run at the moment its
# copy's folder exists: there it is killed (SIGKILL, with everything it started), or held
# while other runs go on, then let go. The next run of the same account removes what the
# dead run left and keeps what a live run has; what another account put there under such a
# name, a link of such a name, and names that are not exactly the installer's, it neither
# removes nor follows. In a mount namespace of its own with an empty /var/tmp.
copy_hold=$scratch/copy-hold
mkdir -p "$copy_hold"
cat >"$copy_hold/head" <<'EOF'
#!/bin/sh
# Writes "PROCESS-GROUP RUN FOLDER" into $KRL_HOLD_FLAG (RUN: the shell that asked for the
# copy, FOLDER: the copy's folder), then waits until $KRL_HOLD_FLAG.go exists (at most 60 s).
target=$(readlink /proc/$$/fd/1)
case $target in
  /var/tmp/kavrel-plugins-manager-setup.*/setup)
    if [ -n "${KRL_HOLD_FLAG:-}" ]; then
      stat=$(sed 's/.*) //' /proc/$$/stat)
      run=$(echo "$stat" | cut -d ' ' -f 2)
      group=$(echo "$stat" | cut -d ' ' -f 3)
      echo "$group $run ${target%/setup}" >"$KRL_HOLD_FLAG.new" && /bin/mv "$KRL_HOLD_FLAG.new" "$KRL_HOLD_FLAG"
      waited=0
      until [ -e "$KRL_HOLD_FLAG.go" ] || [ "$waited" -ge 600 ]; do sleep 0.1; waited=$((waited + 1)); done
    fi
    ;;
esac
exec /usr/bin/head "$@"
EOF
chmod 755 "$copy_hold/head"
unshare -m bash -c '
  set -u
  source "$1"
  installer=$2 account_setup=$3 hold=$4 version=$5 damaged=$6
  mount -t tmpfs tmpfs /var/tmp || exit 77
  flags=$scratch/flags
  mkdir -p "$flags"
  chown krl-test: "$flags"
  root_home=$scratch/root-home
  account_home=$scratch/account-home
  mkdir -p "$root_home" "$account_home"
  chown krl-test: "$account_home"
  # run_as WHO [NAME=VALUE...] COMMAND...: as root with a home of its own, or as the account
  # krl-test, whose temporary folder is /var/tmp; in a session of its own when detach=1.
  run_as() {
    local who=$1 session=()
    shift
    [ "${detach:-0}" = 1 ] && session=(setsid)
    if [ "$who" = root ]; then
      "${session[@]}" env -i HOME="$root_home" PATH="$hold:/usr/bin:/bin" "$@"
    else
      "${session[@]}" setpriv --reuid=krl-test --regid=krl-test --init-groups \
        env -i HOME="$account_home" PATH="$hold:/usr/bin:/bin" TMPDIR=/var/tmp "$@"
    fi
  }
  setup_of() { if [ "$1" = root ]; then echo "$installer"; else echo "$account_setup"; fi; }
  # hold_at_copy WHO NAME: starts a run of WHO held at its copy; sets held_group, held_run,
  # held_folder and held_pid (the run as started here), status 1 when it never got there.
  hold_at_copy() {
    local flag=$flags/$2
    rm -f "$flag" "$flag.go"
    detach=1 run_as "$1" KRL_HOLD_FLAG="$flag" "$(setup_of "$1")" >"$flags/$2.out" 2>&1 &
    held_pid=$!
    wait_for 20 test -s "$flag" || return 1
    read -r held_group held_run held_folder <"$flag"
  }
  # One look at a name without following it: "OWNER KIND", as ls -ld tells them.
  owner_kind() { stat -c "%U %F" -- "$1" 2>/dev/null; }
  dead_id() { sh -c "exit 0" & local id=$!; wait "$id"; echo "$id"; }

  # A run of each account killed while its copy exists.
  for who in root account; do
    check "a run as $who held at its copy of the installer" hold_at_copy "$who" "killed-$who"
    kill -KILL -- "-$held_group"
    wait "$held_pid" 2>/dev/null
    eval "killed_$who=\$held_folder"
    check "its copy is named with the id of the run that made it ($held_folder, run $held_run)" \
      eval "[[ \"\$held_folder\" == /var/tmp/kavrel-plugins-manager-setup.\$held_run-?????? ]]"
    check "and is left by the kill" test -d "$held_folder" -a -f "$held_folder/setup"
  done
  check "the account'"'"'s copy is its own" [ "$(owner_kind "$killed_account")" = "krl-test directory" ]

  # What root must leave: a link of the name by another account, to a folder of root'"'"'s,
  # and folders of root'"'"'s whose names are not exactly the installer'"'"'s; and the copy of a
  # root run that still goes on.
  dead=$(dead_id)
  kept=$scratch/kept-by-root
  mkdir -p "$kept/target"
  echo keep >"$kept/target/file"
  root_link=/var/tmp/kavrel-plugins-manager-setup.$dead-LinkTo
  setpriv --reuid=krl-test --regid=krl-test --init-groups ln -s "$kept/target" "$root_link"
  not_exact=(kavrel-plugins-manager-setup.AbCdEf "kavrel-plugins-manager-setup.$dead-AbCdE"
    "kavrel-plugins-manager-setup.$dead-AbCdEfG" "kavrel-plugins-manager-setup.0$dead-AbCdEf"
    "kavrel-plugins-manager-setup.${dead}x-AbCdEf" "kavrel-plugins-manager-setup.$dead-Ab_dEf"
    "kavrel-plugins-manager-setup-$dead-AbCdEf" "kavrel-plugins-manager-setup.$dead.AbCdEf")
  for name in "${not_exact[@]}"; do mkdir "/var/tmp/$name" && echo keep >"/var/tmp/$name/file"; done
  echo keep >"/var/tmp/kavrel-plugins-manager-setup.$dead-AFile1"
  check "a second run as root held at its copy" hold_at_copy root live-root
  live_root=$held_folder live_root_pid=$held_pid
  check "root'"'"'s next run succeeds" run_as root "$installer" >/dev/null
  check "it removed the copy that its killed run left" [ ! -e "$killed_root" ]
  check "it kept the copy of the run that goes on" test -f "$live_root/setup"
  check "it left the account'"'"'s folder of the same kind of name" test -f "$killed_account/setup"
  check "it left the link of that name" [ "$(owner_kind "$root_link")" = "krl-test symbolic link" ]
  check "and did not follow it" test -f "$kept/target/file"
  for name in "${not_exact[@]}" "kavrel-plugins-manager-setup.$dead-AFile1"; do
    check "it left $name, which is not a name of its copies" test -e "/var/tmp/$name"
  done
  copies=$(find /var/tmp -maxdepth 1 -user root -type d -regextype posix-extended \
    -regex "/var/tmp/kavrel-plugins-manager-setup\.[1-9][0-9]*-[A-Za-z0-9]{6}")
  check "its own copy is gone too: only the live run'"'"'s is left (left: $copies)" [ "$copies" = "$live_root" ]
  touch "$flags/live-root.go"
  wait "$live_root_pid"
  check "the run that was held then installs from its copy (status 0)" [ $? -eq 0 ]
  check "and removes its copy" [ ! -e "$live_root" ]
  check_fails "a run as root that fails (a damaged installer)" 1 "the installer is damaged" run_as root "$damaged"
  copies=$(find /var/tmp -maxdepth 1 -user root -type d -regextype posix-extended \
    -regex "/var/tmp/kavrel-plugins-manager-setup\.[1-9][0-9]*-[A-Za-z0-9]{6}")
  check "removes its copy as well (left: ${copies:-nothing})" [ -z "$copies" ]

  # What the account must leave: a link of the name by another account (root here) to a
  # folder of the account'"'"'s, a folder of root'"'"'s of the name that anyone may write into,
  # and the copy of an account run that still goes on.
  dead=$(dead_id)
  kept=$scratch/kept-by-account
  mkdir -p "$kept/target"
  echo keep >"$kept/target/file"
  chown -R krl-test: "$kept"
  account_link=/var/tmp/kavrel-plugins-manager-setup.$dead-LinkTo
  ln -s "$kept/target" "$account_link"
  open_folder=/var/tmp/kavrel-plugins-manager-setup.$dead-OpenTo
  mkdir -m 777 "$open_folder"
  echo keep >"$open_folder/file"
  chown krl-test: "$open_folder/file"
  check "a second run as the account held at its copy" hold_at_copy account live-account
  live_account=$held_folder live_account_pid=$held_pid
  check "the account'"'"'s next run succeeds" run_as account "$account_setup" >/dev/null
  check "it removed the copy that its killed run left" [ ! -e "$killed_account" ]
  check "it kept the copy of its run that goes on" test -f "$live_account/setup"
  check "it left the link of that name" [ "$(owner_kind "$account_link")" = "root symbolic link" ]
  check "and did not follow it" test -f "$kept/target/file"
  check "it left root'"'"'s folder of that name, and what lies in it" test -f "$open_folder/file"
  touch "$flags/live-account.go"
  wait "$live_account_pid"
  check "the account'"'"'s run that was held then installs (status 0)" [ $? -eq 0 ]
  check "and removes its copy" [ ! -e "$live_account" ]
  check_output "the account'"'"'s installed copy runs" "$version" run_as account "$account_home/.local/bin/krl" --version
  finish
' copies "$(dirname "$0")/check.sh" "$installer" "$scratch/setup-for-test-user" "$copy_hold" "$version" \
  "$damaged"
check "the cases of the installer's copies of itself" [ $? -eq 0 ]
finish
