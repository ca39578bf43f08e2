# Shared by the packaging tests (sourced): checks that stop the test with a clear line,
# a scratch folder removed at the end, and small helpers around the installed program.

failures=0
check() {  # check DESCRIPTION COMMAND...: the command must succeed
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what" >&2
    failures=$((failures + 1))
  fi
}
check_output() {  # check_output DESCRIPTION EXPECTED COMMAND...: exact standard output and status 0
  local what=$1 expected=$2 actual status=0
  shift 2
  actual=$("$@" 2>&1) || status=$?
  if [ "$status" -eq 0 ] && [ "$actual" = "$expected" ]; then
    echo "ok   $what"
  else
    printf 'FAIL %s\n  expected: %s\n  got (status %s): %s\n' "$what" "$expected" "$status" "$actual" >&2
    failures=$((failures + 1))
  fi
}
check_fails() {  # check_fails DESCRIPTION STATUS TEXT COMMAND...: that exit status, TEXT in the output
  local what=$1 want_status=$2 text=$3 output status=0
  shift 3
  output=$("$@" 2>&1) || status=$?
  if [ "$status" -eq "$want_status" ] && [[ "$output" == *"$text"* ]]; then
    echo "ok   $what"
  else
    printf 'FAIL %s\n  expected status %s and: %s\n  got (status %s): %s\n' "$what" "$want_status" "$text" "$status" "$output" >&2
    failures=$((failures + 1))
  fi
}
finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/krl-packaging.XXXXXX")
chmod 755 "$scratch"
cleanup_steps=()
on_exit() {
  local step
  for step in "${cleanup_steps[@]}"; do eval "$step" || true; done
  rm -rf "$scratch"
}
trap on_exit EXIT

# A listing of every file and link under a folder with its content digest, to compare a
# tree before and after something that must not touch it.
tree_digest() {
  (cd "$1" && find . \( -type f -o -type l \) -print0 | LC_ALL=C sort -z |
    while IFS= read -r -d '' f; do
      if [ -L "$f" ]; then printf '%s -> %s\n' "$f" "$(readlink "$f")"; else printf '%s %s\n' "$f" "$(sha256sum <"$f" | cut -c1-64)"; fi
    done)
}

# The id of a process whose program lies in FOLDER (first found), or status 1.
process_from() {
  local exe
  exe=$(find /proc/[0-9]*/exe -maxdepth 0 -lname "$1/*" 2>/dev/null | head -n 1)
  [ -n "$exe" ] || return 1
  exe=${exe#/proc/}
  echo "${exe%/exe}"
}

# Waits up to SECONDS for COMMAND... to succeed.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# Starts a virtual display for the rest of the test and sets DISPLAY; status 1 without Xvfb.
start_xvfb() {
  command -v Xvfb >/dev/null || return 1
  exec 5< <(exec Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null)
  local pid=$! display
  cleanup_steps+=("kill $pid")
  read -r -t 20 display <&5 || return 1
  export DISPLAY=":$display"
}

# Starts PROGRAM... in the background and tells whether it still runs after SECONDS (a
# window that opened), then ends it.
stays_up() {
  local seconds=$1 pid
  shift
  "$@" >/dev/null 2>&1 &
  pid=$!
  sleep "$seconds"
  kill -0 "$pid" 2>/dev/null || return 1
  pkill -P "$pid" 2>/dev/null  # the program itself when a shell function started it
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

# Makes the Wine prefix $WINEPREFIX when it does not exist yet (the Windows packaging tests
# keep their own, apart from the one the Windows test programs run in, because they install
# into it and plant registry keys that those programs must not see); status 1 when Wine
# cannot make it.
wine_prefix_ready() {
  [ -f "$WINEPREFIX/system.reg" ] && return 0
  mkdir -p "$WINEPREFIX"
  wine wineboot --init >/dev/null 2>&1
  wineserver -w
  [ -f "$WINEPREFIX/system.reg" ]
}
