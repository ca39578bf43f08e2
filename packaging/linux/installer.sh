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
  --help          show this text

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

# Removes copies that an interrupted run left in opt_dir, and earlier copies whose last
# program has ended, except the one in use.
clear_leftovers() {
  for folder in "$opt_dir/$name"-*; do
    [ -d "$folder" ] && [ ! -L "$folder" ] && [ -e "$folder/$marker" ] || continue
    [ "$folder" = "$1" ] && continue
    running_pid "$folder" >/dev/null && continue
    rm -rf -- "$folder"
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
  copy=$(mktemp -d "$opt_dir/$name-$version.XXXXXX" 2>/dev/null) ||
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
  rm -f -- "$origin"
  rmdir -- "$folder" 2>/dev/null
  return 0
}

# --- running as root: only from a copy of root's own ---------------------------------

# What root runs first, whether it was asked for through pkexec or started directly: fixed
# text that takes its own copy of the installer INSTALLER into a folder only root can enter,
# checks the copy (when the account that asked for the rights named the installer's SHA-256
# on pkexec's command line: against it), and runs the copy, never the file again. The copy's
# script checks its payload before anything is written and unpacks that same copy's bytes,
# so nothing the account changes after asking reaches root.
#   sh -c "$root_side" sh INSTALLER SHA256-OR-EMPTY OPTION...
root_side='set -u
src=$1 sha=$2
shift 2
fail() { printf "Kavrel-Plugins-Manager-setup: %s\n" "$*" >&2; exit 1; }
umask 077
[ -f "$src" ] || fail "cannot read the installer $src; nothing was changed"
dir=$(mktemp -d /var/tmp/kavrel-plugins-manager-setup.XXXXXX) || fail "cannot make a folder in /var/tmp; nothing was changed"
trap "rm -rf -- \"\$dir\"" EXIT
trap "exit 1" HUP INT TERM
# One read of the file, bounded, as root never reads it again.
head -c 1073741825 -- "$src" >"$dir/setup" || fail "cannot read the installer $src; nothing was changed"
[ "$(wc -c <"$dir/setup")" -le 1073741824 ] || fail "the installer is damaged (it is far too large): download it again; nothing was changed"
actual=$(sha256sum <"$dir/setup" | cut -d " " -f 1)
if [ -n "$sha" ] && [ "$actual" != "$sha" ]; then
  fail "the installer was changed while administrator rights were asked for: nothing was changed"
fi
sh "$dir/setup" "$@"'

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
  system=0 update=0 restart=0 wait_seconds=60
  while [ $# -gt 0 ]; do
    case $1 in
      --system) system=1 ;;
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
  # Root works only on a copy of its own (see root_side), with the same options.
  if [ "$(id -u)" -eq 0 ] && ! is_own_copy; then
    set -- --wait "$wait_seconds"
    [ "$system" = 1 ] && set -- "$@" --system
    [ "$update" = 1 ] && set -- "$@" --update
    [ "$restart" = 1 ] && set -- "$@" --restart
    sh -c "$root_side" sh "$self" "" "$@"
    status=$?
    [ "$status" = 0 ] && [ "$update" = 1 ] && remove_update_folder
    # The reason went to the standard error of root's own copy.
    [ "$status" = 0 ] || tell_failed_update "the installation failed; nothing was changed"
    exit "$status"
  fi
  # A run for an account reads the file once too, into a folder of its own: whoever else may
  # write the file or its folder cannot swap the payload between its check and the unpacking.
  # (Root's copy is that already.)
  private_copy=
  if ! is_own_copy; then
    private_copy=$(mktemp -d "${TMPDIR:-/tmp}/kavrel-plugins-manager-setup.XXXXXX") ||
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
    set -- --system --wait "$wait_seconds"
    [ "$update" = 1 ] && set -- "$@" --update
    # Root runs its own copy of the file that was started, exactly as this run checked it:
    # the checksum goes on pkexec's command line, which nothing can change once the rights
    # are asked for.
    sha=$(sha256sum <"$self" | cut -d ' ' -f 1) || fail "cannot read this installer's own file"
    pkexec /bin/sh -c "$root_side" sh "$origin" "$sha" "$@"
    status=$?
    case $status in
      0) ;;
      126 | 127) fail "administrator rights were not given; nothing was changed" ;;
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
