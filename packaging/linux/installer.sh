#!/bin/sh
# Kavrel Plugins Manager @VERSION@: the installer for Linux (x86-64).
#
# This file is a shell script followed by a gzip-compressed tar archive of the program
# (packaging/linux/make-installer.sh joins them). The script checks the archive's SHA-256
# before it writes anything, unpacks it beside the installed copy and swaps the new copy in
# with one rename of a symbolic link, so an installation cut short at any moment leaves the
# previous version working. Run it with --help.
set -u
umask 022

version='@VERSION@'
payload_sha256='@PAYLOAD_SHA256@'
payload_line=@PAYLOAD_LINE@

name=kavrel-plugins-manager
app_id=com.kavrel.pluginsmanager
programs='kavrel-plugins-manager krl'
# Written into every copy this installer unpacks, so that leftovers of an interrupted run
# are recognised as its own and cleared, and nothing else is.
marker=.kavrel-plugins-manager-copy

say() { printf '%s\n' "$*"; }
fail() {
  printf 'Kavrel-Plugins-Manager-setup: %s\n' "$*" >&2
  tell_failed_update "$*"
  exit 1
}

# An update that the manager started (from its update folder) and that failed: nobody reads
# this installer's standard error, so the reason goes into a note beside it, which the
# manager shows once at its next start, and the copy that quit for the update comes back.
# Run through pkexec, the account's own process (which started this one) does it.
tell_failed_update() {
  [ "${update:-0}" = 1 ] && [ -z "${PKEXEC_UID:-}" ] && [ -n "${self:-}" ] || return 0
  note_dir=$(dirname "${origin:-$self}")
  [ "$(basename "$note_dir")" = "$name-update" ] || return 0
  { printf '%s\n' "$1" >"$note_dir/update-failed.$$" && mv -f -- "$note_dir/update-failed.$$" "$note_dir/update-failed"; } 2>/dev/null ||
    rm -f -- "$note_dir/update-failed.$$"
  if [ "${restart:-0}" = 1 ] && [ -n "${link:-}" ] && [ -x "$link/kavrel-plugins-manager" ]; then
    restart=0  # once, whatever fails after
    start_detached "$link/kavrel-plugins-manager"
  fi
  return 0
}

usage() {
  cat <<EOF
Usage: Kavrel-Plugins-Manager-setup [--system] [--update] [--restart] [--wait SECONDS]
                                   [--signature FILE]

Installs Kavrel Plugins Manager $version.

  (no option)     for this account, without administrator rights: the program
                  goes into ~/.local/opt/$name, its launchers
                  into ~/.local/bin, the menu entry and icons under ~/.local/share
  --system        for every account: /opt/$name, launchers in
                  /usr/local/bin (administrator rights, asked for through pkexec
                  when not run as root)
  --update        replace the installed copy in place without questions, once it
                  has closed; sign-in, settings and the window's data are kept
  --restart       start the manager once the installation succeeded
  --wait SECONDS  how long to wait for a running manager to close (default 60)
  --signature FILE
                  the installer's signature from Kavrel (default: the file of
                  the installer's name and .sig beside it, as downloaded:
                  Kavrel-Plugins-Manager-setup.sig)
  --help          show this text

An installation for every account is made only from an installer whose signature
from Kavrel verifies (with /usr/bin/openssl); without one it stops with status 3
and changes nothing. An installation for this account does not need it.

To remove the program, run "uninstall" in its folder:
~/.local/opt/$name/uninstall, or /opt/$name/uninstall for --system.
EOF
}

# --- small helpers --------------------------------------------------------------------

# TEXT as a single-quoted shell word.
quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }

# The payload: everything after the script.
payload() { tail -n "+$payload_line" "$self"; }

# The id of a process whose program lies in FOLDER (run by the account UID when one is
# given), or status 1 when there is none.
running_pid() {
  exe=$(find /proc/[0-9]*/exe -maxdepth 0 ${2:+-user "$2"} -lname "$1/*" 2>/dev/null | head -n 1)
  [ -n "$exe" ] || return 1
  exe=${exe#/proc/}
  printf '%s\n' "${exe%/exe}"
}

# Waits, at most wait_seconds, until no program from FOLDER (of the account UID, when one is
# given) runs any more.
wait_until_closed() {
  pid=$(running_pid "$1" "${2:-}") || return 0
  say "Waiting for Kavrel Plugins Manager to close (process $pid)..."
  waited=0
  while pid=$(running_pid "$1" "${2:-}"); do
    if [ "$waited" -ge "$wait_seconds" ]; then
      fail "Kavrel Plugins Manager is still running (process $pid): close it and run the installer again; nothing was changed"
    fi
    sleep 1
    waited=$((waited + 1))
  done
}

start_detached() {
  if command -v setsid >/dev/null 2>&1; then
    setsid -f "$@" </dev/null >/dev/null 2>&1
  else
    ("$@" </dev/null >/dev/null 2>&1 &)
  fi
}

# --- where the program goes ------------------------------------------------------------

# Sets opt_dir, bin_dir, data_dir and link for this account (user) or every account (system).
choose_place() {
  if [ "$1" = system ]; then
    opt_dir=/opt
    bin_dir=/usr/local/bin
    data_dir=/usr/local/share
  else
    case ${HOME:-} in
      /*) ;;
      *) fail "HOME is not set to a folder: cannot tell where to install for this account (or use --system)" ;;
    esac
    opt_dir=$HOME/.local/opt
    bin_dir=$HOME/.local/bin
    case ${XDG_DATA_HOME:-} in
      /*) data_dir=$XDG_DATA_HOME ;;
      *) data_dir=$HOME/.local/share ;;
    esac
  fi
  link=$opt_dir/$name
}

# With --update and no --system: the installed copy to replace. This account's own copy
# is preferred, unless only the system's copy is running.
choose_update_place() {
  user_link=
  if [ -n "${HOME:-}" ] && [ -e "$HOME/.local/opt/$name/uninstall" ]; then user_link=$HOME/.local/opt/$name; fi
  system_link=
  if [ -e "/opt/$name/uninstall" ]; then system_link=/opt/$name; fi
  if [ -n "$user_link" ] && [ -n "$system_link" ]; then
    if running_pid "$(readlink -f "$system_link")" >/dev/null && ! running_pid "$(readlink -f "$user_link")" >/dev/null; then
      place=system
    else
      place=user
    fi
  elif [ -n "$user_link" ]; then
    place=user
  elif [ -n "$system_link" ]; then
    place=system
  else
    fail "there is no installed copy of Kavrel Plugins Manager to update: run the installer without --update to install it"
  fi
}

# --- installing ------------------------------------------------------------------------

check_payload() {
  actual=$(payload | sha256sum | cut -d ' ' -f 1)
  if [ "$actual" != "$payload_sha256" ]; then
    fail "the installer is damaged (its checksum differs): download it again; nothing was changed"
  fi
}

# The id of the run that made the copy FOLDER, from its name NAME-VERSION.PID-XXXXXX (see
# install_here), or status 1 for a name without one (copies made before names carried it).
maker_of() {
  alnum='[A-Za-z0-9]'
  case ${1##*/} in
    "$name"-[0-9]*.[0-9]*-$alnum$alnum$alnum$alnum$alnum$alnum) ;;
    *) return 1 ;;
  esac
  last=${1##*.}
  pid=${last%%-*}
  case $pid in
    '' | *[!0-9]*) return 1 ;;
  esac
  printf '%s\n' "$pid"
}

# Removes what an interrupted run left in opt_dir, and earlier copies whose last program has
# ended, except CURRENT, the copy in use. A copy is this installer's own by its marker, or,
# when it was killed before the marker was written, by its name, which carries the id of the
# run that made it; a run that still goes on keeps its copy and its new link.
clear_leftovers() {
  for folder in "$opt_dir/$name"-*; do
    [ -d "$folder" ] && [ ! -L "$folder" ] || continue
    [ "$folder" = "$1" ] && continue
    if maker=$(maker_of "$folder"); then
      is_running "$maker" && [ "$maker" != $$ ] && continue
    else
      [ -e "$folder/$marker" ] || continue
    fi
    running_pid "$folder" >/dev/null && continue
    rm -rf -- "$folder"
  done
  for staged in "$opt_dir/.$name.link."*; do
    [ -L "$staged" ] || continue
    maker=${staged##*.}
    case $maker in
      '' | *[!0-9]*) continue ;;
    esac
    is_running "$maker" && [ "$maker" != $$ ] && continue
    rm -f -- "$staged"
  done
}

write_uninstaller() {
  copy=$1 place=$2
  {
    say '#!/bin/sh'
    say "# Removes Kavrel Plugins Manager $version, as its installer put it in $link."
    say "# Sign-in, settings and the window's data in each account's home folder are kept."
    say 'set -u'
    say "link=$(quote "$link")"
    say "opt_dir=$(quote "$opt_dir")"
    say "bin_dir=$(quote "$bin_dir")"
    say "data_dir=$(quote "$data_dir")"
    say "system=$([ "$place" = system ] && echo 1 || echo 0)"
    say "name=$name app_id=$app_id marker=$marker"
    say "programs='$programs'"
    say "icons=$(quote "$icons")"
    cat <<'EOF'

main() {
  case "${1:-}" in
    "") ;;
    --help) echo "Usage: uninstall    removes Kavrel Plugins Manager from $link"; return 0 ;;
    *) echo "uninstall: unknown option: $1 (see --help)" >&2; return 2 ;;
  esac
  if [ "$system" = 1 ] && [ "$(id -u)" -ne 0 ]; then
    command -v pkexec >/dev/null 2>&1 ||
      { echo "uninstall: administrator rights are needed: run this as root" >&2; return 1; }
    pkexec "$(readlink -f "$0")" || { echo "uninstall: administrator rights were not given: nothing was removed" >&2; return 1; }
    return 0
  fi
  for program in $programs; do
    launcher=$bin_dir/$program
    if [ -L "$launcher" ] && [ "$(readlink "$launcher")" = "$link/$program" ]; then rm -f -- "$launcher"; fi
  done
  rm -f -- "$data_dir/applications/$app_id.desktop"
  printf '%s\n' "$icons" | while IFS= read -r icon; do
    [ -n "$icon" ] && rm -f -- "$data_dir/icons/$icon"
  done
  command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$data_dir/applications" 2>/dev/null
  copy=$(readlink -f "$link")
  rm -f -- "$link" "$opt_dir/.$name.lock"
  for folder in "$opt_dir/$name"-*; do
    [ -d "$folder" ] && [ ! -L "$folder" ] && [ -e "$folder/$marker" ] && rm -rf -- "$folder"
  done
  # What killed installations left: new links, and copies' folders made but never marked
  # (those are empty; a folder that holds anything is not removed on a guess).
  for staged in "$opt_dir/.$name.link."*; do
    [ -L "$staged" ] && rm -f -- "$staged"
  done
  for folder in "$opt_dir/$name"-[0-9]*.[0-9]*-*; do
    [ -d "$folder" ] && [ ! -L "$folder" ] && rmdir -- "$folder" 2>/dev/null
  done
  if [ -e "$link" ] || [ -e "$copy" ]; then
    echo "uninstall: could not remove everything from $opt_dir" >&2
    return 1
  fi
  echo "Kavrel Plugins Manager was removed from $link"
}

main "$@"
exit $?
EOF
  } >"$copy/uninstall" && chmod 755 "$copy/uninstall"
}

# The menu entry and the icons, pointing at the installed program.
write_menu_entry() {
  mkdir -p "$data_dir/applications" || return 1
  entry=$data_dir/applications/$app_id.desktop
  sed "s|^Exec=.*|Exec=\"$link/kavrel-plugins-manager\"|" "$link/share/applications/$app_id.desktop" >"$entry.new" &&
    mv -f "$entry.new" "$entry" || return 1
  printf '%s\n' "$icons" | while IFS= read -r icon; do
    [ -n "$icon" ] || continue
    mkdir -p "$(dirname "$data_dir/icons/$icon")" && cp -f "$link/share/icons/$icon" "$data_dir/icons/$icon" || exit 1
  done || return 1
  touch "$data_dir/icons/hicolor" 2>/dev/null
  command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$data_dir/applications" 2>/dev/null
  return 0
}

write_launchers() {
  mkdir -p "$bin_dir" || return 1
  for program in $programs; do
    launcher=$bin_dir/$program
    if [ -e "$launcher" ] && [ ! -L "$launcher" ]; then
      say "Left $launcher alone: it is not a launcher of this program."
      continue
    fi
    ln -sfn "$link/$program" "$launcher" || return 1
  done
}

install_here() {
  place=$1
  if [ -e "$link" ] && [ ! -L "$link" ]; then
    fail "$link is not an installation made by this installer: remove it first; nothing was changed"
  fi
  if [ "$update" = 1 ] && [ ! -L "$link" ]; then
    fail "there is no installed copy of Kavrel Plugins Manager in $link to update; nothing was changed"
  fi
  previous=
  if [ -L "$link" ]; then previous=$(readlink -f "$link"); fi
  # The copy for every account is swapped at once whoever else runs it: the old copy's
  # folder stays until its last program ends (the next installation clears it), so an
  # update is never held up by another account. Only the programs of the account that
  # updates are waited for, as the manager it just closed must be.
  waited_for=
  if [ "$place" = system ]; then waited_for=${PKEXEC_UID:-$(id -u)}; fi
  if [ -n "$previous" ]; then wait_until_closed "$previous" "$waited_for"; fi

  mkdir -p "$opt_dir" 2>/dev/null && [ -w "$opt_dir" ] ||
    fail "cannot write into $opt_dir (no permission, or a read-only disk); nothing was changed"
  # One installation at a time: a second one waits, then works on what the first left.
  exec 9>>"$opt_dir/.$name.lock" ||
    fail "cannot write into $opt_dir (is the disk full?); nothing was changed"
  if ! flock -n 9; then
    say "Waiting for another installation of Kavrel Plugins Manager to finish..."
    flock -w "$wait_seconds" 9 || fail "another installation is still running; nothing was changed"
  fi
  previous=
  if [ -L "$link" ]; then previous=$(readlink -f "$link"); fi
  clear_leftovers "$previous"
  # The copy's name carries this run's id from the moment it exists, so that a copy left by
  # a run killed before it was marked is still known as the installer's (clear_leftovers).
  copy=$(mktemp -d "$opt_dir/$name-$version.$$-XXXXXX" 2>/dev/null) ||
    fail "cannot write into $opt_dir (no permission, a read-only or full disk); nothing was changed"
  trap 'rm -rf -- "$copy" ${private_copy:+"$private_copy"}' EXIT
  trap 'exit 1' HUP INT TERM
  chmod 755 "$copy"
  : >"$copy/$marker" || fail "cannot write into $opt_dir (is the disk full?); nothing was changed"
  if ! payload | tar -xzf - -C "$copy" --no-same-owner --no-same-permissions 2>"$copy/.unpack-errors"; then
    reason=$(tail -n 1 "$copy/.unpack-errors" 2>/dev/null)
    fail "could not unpack the program into $opt_dir${reason:+ ($reason)}; nothing was changed"
  fi
  rm -f "$copy/.unpack-errors"
  for program in $programs; do
    [ -x "$copy/$program" ] || fail "the installer does not hold $program: download it again; nothing was changed"
  done
  icons=$(cd "$copy/share/icons" && find . -type f | sed 's|^\./||' | sort)
  write_uninstaller "$copy" "$place" || fail "cannot write into $opt_dir (is the disk full?); nothing was changed"
  # The files must be on the disk before the rename makes them the installed copy.
  find "$copy" -type f -exec sync {} + 2>/dev/null

  # The swap: a new link renamed over the old one, which is atomic.
  staged_link=$opt_dir/.$name.link.$$
  rm -f -- "$staged_link"
  ln -s "$(basename "$copy")" "$staged_link" && mv -fT "$staged_link" "$link" ||
    { rm -f -- "$staged_link"; fail "cannot write into $opt_dir (is the disk full?); nothing was changed"; }
  trap 'rm -rf -- ${private_copy:+"$private_copy"}' EXIT
  trap - HUP INT TERM
  if [ -n "$previous" ] && [ "$previous" != "$copy" ]; then
    if pid=$(running_pid "$previous"); then
      say "The previous copy stays in $previous until its last program ends (process $pid)."
    else
      rm -rf -- "$previous"
    fi
  fi

  exec 9>&-  # the lock, which the manager started afterwards must not hold
  write_launchers || say "The launchers in $bin_dir could not be written; start the program as $link/kavrel-plugins-manager."
  write_menu_entry || say "The menu entry under $data_dir could not be written."
  say "Kavrel Plugins Manager $version is installed in $link"
  case ":${PATH:-}:" in
    *":$bin_dir:"*) ;;
    *) [ "$place" = user ] && say "Add $bin_dir to PATH to start it as kavrel-plugins-manager or krl." ;;
  esac
}

# An installer that ran from the manager's own update folder is no longer needed there.
remove_update_folder() {
  # Run through pkexec, the account's own process (which started this one) clears it.
  [ -z "${PKEXEC_UID:-}" ] || return 0
  folder=$(dirname "$origin")
  [ "$(basename "$folder")" = "$name-update" ] || return 0
  rm -f -- "$origin" "$origin.sig"
  rmdir -- "$folder" 2>/dev/null
  return 0
}

# --- the vendor's signature ------------------------------------------------------------

# The rules of the vendor's signature, shared by root's side (root_side below) and the
# account's own early check. Ed25519 over the label, the version, "linux" and the file's
# SHA-256, as the manager's own update checks it; the key and the label are fixed into this
# text when the installer is made, and the check is done by /usr/bin/openssl with a clean
# environment: programs that only root can change, never something the account could put
# first on PATH or into this file's folder.
#   check_signature FILE SIGNATURE WORK_FOLDER: status 0 when SIGNATURE (128 hexadecimal
#   digits) is the vendor's over FILE, 1 when it is not, 2 when it cannot be checked here.
signature_rules='
update_label="@UPDATE_LABEL@"
update_key="@UPDATE_KEY_SPKI@"
verifier=/usr/bin/openssl
is_signature_text() {
  case $1 in "" | *[!0-9a-fA-F]*) return 1 ;; esac
  [ ${#1} -eq 128 ]
}
check_signature() {
  [ -f "$verifier" ] && [ -x "$verifier" ] || return 2
  [ "$(stat -L -c %u -- "$verifier")" = 0 ] && [ $((0$(stat -L -c %a -- "$verifier") & 022)) -eq 0 ] || return 2
  is_signature_text "$2" || return 1
  # The version the vendor signed is the one written near the top of the file; a file
  # whose line was changed has another checksum, so this reading needs no trust.
  signed_version=$(head -n 40 -- "$1" | sed -n "s/^version=.\([0-9][0-9.]*\).\$/\1/p" | head -n 1)
  [ -n "$signed_version" ] || return 1
  signed_sha=$(sha256sum <"$1" | cut -c 1-64) || return 2
  printf "%s%s:linux:%s" "$update_label" "$signed_version" "$signed_sha" >"$3/signed-message" || return 2
  printf "%s\n" "-----BEGIN PUBLIC KEY-----" "$update_key" "-----END PUBLIC KEY-----" >"$3/vendor-key.pem" || return 2
  rest=$2
  while [ -n "$rest" ]; do
    pair=${rest%"${rest#??}"}
    rest=${rest#??}
    printf "\\$(printf %03o $((0x$pair)))"
  done >"$3/signature" || return 2
  /usr/bin/env -i "$verifier" pkeyutl -verify -pubin -inkey "$3/vendor-key.pem" -rawin \
    -in "$3/signed-message" -sigfile "$3/signature" >/dev/null 2>&1 || return 1
}
# The text for a signature that is missing (status 0) or that check_signature refused.
signature_failure() {
  case $1 in
    0) echo "the installer has no signature from Kavrel, which an installation for every account needs: put Kavrel-Plugins-Manager-setup.sig from the download page beside it, or give --signature FILE; nothing was changed" ;;
    2) echo "cannot check the installer signature: /usr/bin/openssl (OpenSSL 3, owned by root) is needed for an installation for every account; nothing was changed" ;;
    *) echo "the installer is not signed by Kavrel (its signature does not match it): download it again; nothing was changed" ;;
  esac
}
'
eval "$signature_rules"

# --- the installer's own copies ---------------------------------------------------------

# Every run works on a copy of the installer taken into a folder of its own: root's in
# /var/tmp (root_side below), an account's in its temporary folder. A run killed with
# SIGKILL cannot remove it, so the folder's name carries the id of the run that made it,
# given by mktemp in the same step as the folder, and a later run of the same account
# removes those of runs that no longer go on. Shared by root_side and the account's run.
#   make_setup_copy FOLDER: makes FOLDER/kavrel-plugins-manager-setup.PID-XXXXXX (mode 700)
#   and prints its path; status not 0 when it cannot.
#   clear_setup_copies FOLDER UID: removes what runs of the account UID that have ended
#   left in FOLDER. Only a folder itself (never a link, never followed) that belongs to UID
#   and whose name is exactly one that make_setup_copy makes: FOLDER may be shared by every
#   account (/var/tmp), and a name planted there by another account is not this run's.
#   Called before this run makes its own: a folder named with this run's id is then one that
#   a dead run of the same id left.
setup_copy_rules='
# True when the process PID still runs (whoever'"'"'s it is: a process of another account, or
# one that took the number over, counts as running, so nothing of a live run is removed).
# A killed process that nobody has reaped yet does not run.
is_running() {
  state=$(sed -n "s/^.*) \(.\).*/\1/p" "/proc/$1/stat" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}
make_setup_copy() { mktemp -d "$1/kavrel-plugins-manager-setup.$$-XXXXXX"; }
clear_setup_copies() {
  alnum="[A-Za-z0-9]"
  for leftover in "$1"/kavrel-plugins-manager-setup.[1-9]*-*; do
    rest=${leftover##*/kavrel-plugins-manager-setup.}
    maker=${rest%%-*}
    case $maker in "" | *[!0-9]*) continue ;; esac
    case ${rest#"$maker"-} in $alnum$alnum$alnum$alnum$alnum$alnum) ;; *) continue ;; esac
    # One look at the name itself, not what a link points at: its owner and its kind
    # (a directory is 4 in the file mode'"'"'s top hexadecimal digit), whatever the language.
    kind=$(stat -c "%u %f" -- "$leftover" 2>/dev/null) || continue
    [ "${kind% *}" = "$2" ] && [ $((0x${kind#* } & 0xF000)) -eq $((0x4000)) ] || continue
    is_running "$maker" && [ "$maker" != $$ ] && continue
    rm -rf -- "$leftover" 2>/dev/null
  done
  return 0
}
'
eval "$setup_copy_rules"

# The signature text in FILE (at most a few lines of it), or nothing.
read_signature() {
  [ -f "$1" ] || return 0
  head -c 1024 -- "$1" 2>/dev/null | tr -d ' \t\r\n'
}

# Stops with status 3 (not signed): the reason goes to the standard error and, for an update
# the manager started, into its note.
refuse_unsigned() {
  printf 'Kavrel-Plugins-Manager-setup: %s\n' "$*" >&2
  tell_failed_update "$*"
  exit 3
}

# --- running as root: only from a copy of root's own ---------------------------------

# What root runs first, whether it was asked for through pkexec or started directly: fixed
# text that takes its own copy of the installer INSTALLER into a folder only root can enter,
# checks the copy and runs the copy, never the file again. The copy's script checks its
# payload before anything is written and unpacks that same copy's bytes, so nothing the
# account changes after asking reaches root.
# The copy must carry the vendor's signature SIGNATURE whenever the rights were asked for by
# an account (through pkexec) or the copy for every account is installed: whoever can start
# pkexec can name any installer and any checksum, but not sign one. SHA256, when given, is
# what the asking side checked, so that a file changed during the question is named as such.
#   sh -c "$root_side" sh INSTALLER SHA256-OR-EMPTY SIGNATURE-OR-EMPTY OPTION...
root_side="$signature_rules$setup_copy_rules"'
set -u
src=$1 sha=$2 signature=$3
shift 3
fail() { printf "Kavrel-Plugins-Manager-setup: %s\n" "$*" >&2; exit 1; }
umask 077
[ -f "$src" ] || fail "cannot read the installer $src; nothing was changed"
clear_setup_copies /var/tmp 0
dir=$(make_setup_copy /var/tmp) || fail "cannot make a folder in /var/tmp; nothing was changed"
trap "rm -rf -- \"\$dir\"" EXIT
trap "exit 1" HUP INT TERM
# One read of the file, bounded, as root never reads it again.
head -c 1073741825 -- "$src" >"$dir/setup" || fail "cannot read the installer $src; nothing was changed"
[ "$(wc -c <"$dir/setup")" -le 1073741824 ] || fail "the installer is damaged (it is far too large): download it again; nothing was changed"
actual=$(sha256sum <"$dir/setup" | cut -d " " -f 1)
if [ -n "$sha" ] && [ "$actual" != "$sha" ]; then
  fail "the installer was changed while administrator rights were asked for: nothing was changed"
fi
needs_signature=0
[ -n "${PKEXEC_UID:-}" ] && needs_signature=1
for option in "$@"; do [ "$option" = --system ] && needs_signature=1; done
if [ "$needs_signature" = 1 ]; then
  if [ -z "$signature" ]; then
    printf "Kavrel-Plugins-Manager-setup: %s\n" "$(signature_failure 0)" >&2
    exit 3
  fi
  check_signature "$dir/setup" "$signature" "$dir"
  checked=$?
  if [ "$checked" != 0 ]; then
    printf "Kavrel-Plugins-Manager-setup: %s\n" "$(signature_failure "$checked")" >&2
    exit 3
  fi
fi
# The copy runs as this same process, so the id in its folder'"'"'s name stays that of a live
# run until the end; the copy removes its folder itself when it ends (see main).
exec sh "$dir/setup" "$@"'

# True when this installer runs from a copy that root_side made: a file in a folder that
# only root can have made and entered.
is_own_copy() {
  [ "$(basename "$self")" = setup ] || return 1
  case $(basename "$(dirname "$self")") in
    kavrel-plugins-manager-setup.*) ;;
    *) return 1 ;;
  esac
  [ "$(stat -c %u:%a -- "$(dirname "$self")" 2>/dev/null)" = 0:700 ] && [ "$(stat -c %u -- "$self" 2>/dev/null)" = 0 ]
}

# --- the command line ------------------------------------------------------------------

main() {
  system=0 update=0 restart=0 wait_seconds=60 signature_file=
  while [ $# -gt 0 ]; do
    case $1 in
      --system) system=1 ;;
      --signature)
        [ $# -ge 2 ] && [ -n "$2" ] || { usage >&2; exit 2; }
        signature_file=$2
        shift
        ;;
      --update) update=1 ;;
      --restart) restart=1 ;;
      --wait)
        [ $# -ge 2 ] || { usage >&2; exit 2; }
        case $2 in
          '' | *[!0-9]*) printf 'Kavrel-Plugins-Manager-setup: --wait takes a number of seconds, not "%s"\n' "$2" >&2; exit 2 ;;
        esac
        wait_seconds=$2
        shift
        ;;
      --help | -h) usage; exit 0 ;;
      *)
        printf 'Kavrel-Plugins-Manager-setup: unknown option: %s (see --help)\n' "$1" >&2
        exit 2
        ;;
    esac
    shift
  done

  self=$(readlink -f "$0") || fail "cannot find this installer's own file"
  origin=$self  # the file that was started
  # The vendor's signature: given, or the one published beside the installer (the manager's
  # own update puts it there too).
  signature=$(read_signature "${signature_file:-$origin.sig}")
  # Root works only on a copy of its own (see root_side), with the same options. An update
  # that finds only the copy for every account is named so, as it needs the signature too.
  if [ "$(id -u)" -eq 0 ] && ! is_own_copy; then
    if [ "$update" = 1 ] && [ "$system" = 0 ]; then
      choose_update_place
      [ "$place" = system ] && system=1
    fi
    set -- --wait "$wait_seconds"
    [ "$system" = 1 ] && set -- "$@" --system
    [ "$update" = 1 ] && set -- "$@" --update
    [ "$restart" = 1 ] && set -- "$@" --restart
    sh -c "$root_side" sh "$self" "" "$signature" "$@"
    status=$?
    [ "$status" = 0 ] && [ "$update" = 1 ] && remove_update_folder
    # The reason went to the standard error of root's own copy.
    [ "$status" = 0 ] || tell_failed_update "the installation failed; nothing was changed"
    exit "$status"
  fi
  # A run for an account reads the file once too, into a folder of its own: whoever else may
  # write the file or its folder cannot swap the payload between its check and the unpacking.
  # (Root's copy is that already; root_side made its folder and this run removes it.)
  private_copy=
  if is_own_copy; then
    private_copy=$(dirname "$self")
    trap 'rm -rf -- "$private_copy"' EXIT
    trap 'exit 1' HUP INT TERM
  else
    clear_setup_copies "${TMPDIR:-/tmp}" "$(id -u)"
    private_copy=$(make_setup_copy "${TMPDIR:-/tmp}") ||
      fail "cannot write into the temporary folder ${TMPDIR:-/tmp}; nothing was changed"
    trap 'rm -rf -- ${private_copy:+"$private_copy"}' EXIT
    trap 'exit 1' HUP INT TERM
    head -c 1073741825 -- "$origin" >"$private_copy/setup" && [ "$(wc -c <"$private_copy/setup")" -le 1073741824 ] ||
      fail "cannot read this installer's own file; nothing was changed"
    self=$private_copy/setup
  fi
  check_payload

  if [ "$system" = 1 ]; then
    place=system
  elif [ "$update" = 1 ]; then
    choose_update_place
  else
    place=user
  fi
  choose_place "$place"

  if [ "$place" = system ] && [ "$(id -u)" -ne 0 ]; then
    # The copy for every account is written as root; the restart stays with this account.
    command -v pkexec >/dev/null 2>&1 ||
      fail "administrator rights are needed to install into /opt: run the installer as root (pkexec was not found); nothing was changed"
    # Nobody is asked for a password for an installer that root would refuse: the same
    # check as root's, on this run's own copy (root makes its own check all the same).
    [ -n "$signature" ] || refuse_unsigned "$(signature_failure 0)"
    check_signature "$self" "$signature" "$private_copy" || refuse_unsigned "$(signature_failure $?)"
    set -- --system --wait "$wait_seconds"
    [ "$update" = 1 ] && set -- "$@" --update
    # Root runs its own copy of the file that was started, exactly as this run checked it:
    # the checksum and the signature go on pkexec's command line, which nothing can change
    # once the rights are asked for.
    sha=$(sha256sum <"$self" | cut -d ' ' -f 1) || fail "cannot read this installer's own file"
    pkexec /bin/sh -c "$root_side" sh "$origin" "$sha" "$signature" "$@"
    status=$?
    case $status in
      0) ;;
      126 | 127) fail "administrator rights were not given; nothing was changed" ;;
      3)
        # Root refused its copy's signature, with the reason on the standard error.
        tell_failed_update "the installer signature did not verify for the administrator; nothing was changed"
        exit 3
        ;;
      *)
        # The reason went to the standard error of the run as administrator.
        tell_failed_update "the installation as administrator failed; nothing was changed"
        exit "$status"
        ;;
    esac
  else
    install_here "$place"
  fi

  [ "$update" = 1 ] && remove_update_folder
  if [ "$restart" = 1 ]; then
    start_detached "$link/kavrel-plugins-manager" || fail "installed, but Kavrel Plugins Manager could not be started"
  fi
  exit 0
}

main "$@"
exit 1
