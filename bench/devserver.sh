#!/bin/bash
# Benchmark of the development server, run by hand (never part of the tests):
#   1. how long a default start takes until the server listens (five runs);
#   2. with --big-release-mb N (default 1024): the first start, which writes the archive,
#      and the second, which finds it in the data folder;
#   3. a download of that archive with curl: throughput, and the server's peak memory.
# Usage: bench/devserver.sh [BUILD_DIR] [MIB]
set -euo pipefail

build=${1:-build}
mib=${2:-1024}
server=$build/devserver/krl-devserver
[ -x "$server" ] || { echo "build $server first" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/krl-bench-devserver-XXXXXX")
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }

# Starts the server with the given options; sets pid, port and took (seconds until it listened).
start() {
    local out=$work/out.txt t0 t1
    : > "$out"
    t0=$(now)
    "$server" --port 0 "$@" > "$out" 2>&1 &
    pid=$!
    until grep -q '^krl-devserver listening on ' "$out"; do
        kill -0 "$pid" 2>/dev/null || { cat "$out" >&2; exit 1; }
        sleep 0.005
    done
    t1=$(now)
    port=$(sed -n 's/^krl-devserver listening on http:\/\/127.0.0.1:\([0-9]*\)$/\1/p' "$out")
    took=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
    # CPU time used so far (user + system), which a busy machine does not inflate.
    local ticks
    ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    cpu=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN {print t / hz}')
}

stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=; }

echo "default start (seconds until listening; CPU seconds used by then):"
for run in 1 2 3 4 5; do
    start
    printf '  run %d: %.3f s (CPU %.2f s)\n' "$run" "$took" "$cpu"
    stop
done

echo "start with --big-release-mb $mib:"
start --big-release-mb "$mib" --data "$work/data" --codes-file "$work/codes"
printf '  first start (writes the archive): %.1f s\n' "$took"
stop
start --big-release-mb "$mib" --data "$work/data" --codes-file "$work/codes"
printf '  second start (reuses it):         %.3f s\n' "$took"

base=http://127.0.0.1:$port
curl -sf -X POST -H 'Content-Type: application/json' -d '{"email":"bench@example.com"}' "$base/v1/auth/start" >/dev/null
code=$(tail -1 "$work/codes" | cut -d' ' -f2)
token=$(curl -sf -X POST -d "{\"code\":\"$code\",\"email\":\"bench@example.com\"}" "$base/v1/auth/verify" |
        sed 's/.*"token":"\([0-9a-f]*\)".*/\1/')
url=$(curl -sf -H "Authorization: Bearer $token" "$base/v1/products" |
      grep -o "\"url\":\"[^\"]*big-test/1.0.0/linux.zip\"" | cut -d'"' -f4)
echo "download of $url:"
curl -s -o /dev/null -w '  %{size_download} bytes in %{time_total} s (%{speed_download} bytes/s)\n' "$url"
echo "  server peak memory: $(grep VmHWM /proc/$pid/status | awk '{print $2, $3}')"
