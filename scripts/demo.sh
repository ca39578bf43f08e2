#!/usr/bin/env bash
# The demonstration: installs what is missing, builds, starts the development server on
# 127.0.0.1 and opens the window on it. Everything the demonstration writes (plug-ins,
# presets, the session, the window's storage, sign-in codes) stays under .demo/ in the
# repository; the system's folders are never touched. Closing the window ends it all.
#
# KRL_DEMO_PORT chooses the server's port (default 8787).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
demo=$root/.demo
port=${KRL_DEMO_PORT:-8787}

bash scripts/install-deps.sh
if [ ! -f devserver/CMakeLists.txt ]; then
  echo "demo: the development server is not part of this tree yet (devserver/CMakeLists.txt)" >&2
  exit 1
fi
cmake --preset default >/dev/null
cmake --build --preset default --target kavrel-plugins-manager krl-devserver krl

mkdir -p "$demo"/{home,config,vst3,au,server,web-data}
codes=$demo/codes.txt
: >"$codes"

server_args=(--host 127.0.0.1 --port "$port" --codes-file "$codes" --data "$demo/server")
# The manager's own updates are signed with the development key in a demonstration.
if [ -f devserver/dev-update-key.private ]; then
  server_args+=(--signing-key devserver/dev-update-key.private)
  KRL_UPDATE_KEY=$(tr -d '[:space:]' <devserver/dev-update-key.public)
  export KRL_UPDATE_KEY
fi
build/devserver/krl-devserver "${server_args[@]}" >"$demo/server.log" 2>&1 &
server_pid=$!
cleanup() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
trap cleanup EXIT

for _ in $(seq 100); do
  grep -q "listening on" "$demo/server.log" 2>/dev/null && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "demo: the development server did not start:" >&2
    cat "$demo/server.log" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q "listening on" "$demo/server.log" || { echo "demo: the development server did not answer" >&2; exit 1; }

# Only the window's process sees the scratch folders. Its X authority stays the user's.
if [ -z "${XAUTHORITY:-}" ] && [ -f "${HOME:-}/.Xauthority" ]; then export XAUTHORITY=$HOME/.Xauthority; fi
export KRL_SERVER=http://127.0.0.1:$port
export KRL_VST3_ROOT=$demo/vst3
export KRL_AU_DIR=$demo/au
export APPDATA=$demo/config
unset KRL_SESSION_FILE KRL_VST3_DIR

cat <<EOF
Kavrel Plugins Manager on the development server $KRL_SERVER
  plug-ins:       $demo/vst3
  presets:        $demo/home/.vst3/presets/Kavrel
  sign-in codes:  $codes (and below, as they are sent)
Sign in with any address, such as me@example.org. Close the window to end.
EOF

# Codes show here as the server sends them (the reader ends with this script).
tail -n 0 -F --pid=$$ "$codes" 2>/dev/null | sed -u 's/^\([^ ]*\) \(.*\)$/sign-in code for \1: \2/' &

HOME=$demo/home build/src/shell/kavrel-plugins-manager --data-dir "$demo/web-data"
