#!/usr/bin/env bash
# The whole install of a fresh plug-in over a shaped line against the bare download of its
# archive over the same line: `krl invoke install` (download, checksum, unpack, flush, place)
# against `curl -s -o FILE URL`, the order turning from round to round. The development server,
# curl and krl run in a private network namespace of their own whose loopback is held to RATE
# by a token bucket (tc tbf) with a 1500-byte MTU, like a real line; nothing leaves it.
# Prints each round's times and ratios and their medians, and the load.
#   sudo bench/install_network.sh [SIZE_MIB] [ROUNDS] [RATE]   (default 300 MiB, 5 rounds, 1gbit)
# With KRL_BENCH_BEFORE=<another build's krl> that program's install is timed in the same
# rounds too, so that a change shows as two ratios against the same bare download.
# Needs root (ip netns, tc), curl, and the build's krl and krl-devserver.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-300}
rounds=${2:-5}
rate=${3:-1gbit}
before=${KRL_BENCH_BEFORE:-}
[ "$(id -u)" = 0 ] || { echo "needs root: a network namespace and tc" >&2; exit 1; }
cmake --build build --target krl krl-devserver >/dev/null

ns=krl-bench-$$
work=$(mktemp -d "${TMPDIR:-/tmp}/krl-bench-network-XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  ip netns delete "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
inside() { ip netns exec "$ns" "$@"; }
inside ip link set lo mtu 1500
inside ip link set lo up
# A bucket of a few packets: the line never sends faster than RATE for longer than that.
inside tc qdisc add dev lo root tbf rate "$rate" burst 64kb latency 50ms

inside build/devserver/krl-devserver --port 0 --big-release-mb "$size_mib" --data "$work/data" \
  --codes-file "$work/codes" >"$work/server.txt" 2>&1 &
server_pid=$!
until grep -q '^krl-devserver listening on ' "$work/server.txt"; do
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.txt" >&2; exit 1; }
  sleep 0.2
done
export KRL_SERVER=$(sed -n 's/^krl-devserver listening on //p' "$work/server.txt")
export KRL_SESSION_FILE=$work/session.json
export KRL_VST3_ROOT=$work/vst3
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"
krl=build/src/cli/krl
inside "$krl" invoke send_code '{"email":"bench@example.com"}' >/dev/null
code=$(tail -n 1 "$work/codes" | cut -d' ' -f2)
inside "$krl" invoke sign_in "{\"code\":\"$code\",\"email\":\"bench@example.com\"}" >/dev/null
inside "$krl" invoke products >"$work/products.json"
read -r url release < <(python3 -c '
import json, sys
for p in json.load(open(sys.argv[1]))["products"]:
    if p["id"] == "big-test":
        print(p["latest"]["url"], json.dumps({"product": "big-test", "release": p["latest"]}, separators=(",", ":")))' \
  "$work/products.json")
inside curl -s -o /dev/null "$url"  # the served file is now in the page cache for every round

now() { date +%s.%N; }
bare() {
  local start end
  sync  # the previous round's writes are on disk and do not slow this one
  start=$(now)
  inside curl -s -o "$work/bare.zip" "$url"
  end=$(now)
  rm -f "$work/bare.zip"
  echo "$end - $start" | bc -l
}
install() {
  local program=$1 start end
  rm -rf "$KRL_VST3_ROOT"
  sync
  start=$(now)
  inside "$program" invoke install "$release" >"$work/install.txt" 2>&1 || { cat "$work/install.txt" >&2; exit 1; }
  end=$(now)
  echo "$end - $start" | bc -l
}

echo "archive: $size_mib MiB at $rate; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
ratios=()
before_ratios=()
if [ -z "$before" ]; then
  printf '%-6s %10s %10s %8s\n' round bare install ratio
else
  printf '%-6s %10s %10s %10s %9s %8s\n' round bare before after "before/b" "after/b"
fi
for round in $(seq "$rounds"); do
  if [ -z "$before" ]; then
    if ((round % 2)); then b=$(bare); o=$(install "$krl"); else o=$(install "$krl"); b=$(bare); fi
    r=$(echo "$o / $b" | bc -l)
    ratios+=("$r")
    printf '%-6s %9.3fs %9.3fs %8.3f\n' "$round" "$b" "$o" "$r"
  else
    case $((round % 3)) in
      1) b=$(bare); p=$(install "$before"); o=$(install "$krl") ;;
      2) o=$(install "$krl"); b=$(bare); p=$(install "$before") ;;
      0) p=$(install "$before"); o=$(install "$krl"); b=$(bare) ;;
    esac
    r=$(echo "$o / $b" | bc -l)
    pr=$(echo "$p / $b" | bc -l)
    ratios+=("$r")
    before_ratios+=("$pr")
    printf '%-6s %9.3fs %9.3fs %9.3fs %9.3f %8.3f\n' "$round" "$b" "$p" "$o" "$pr" "$r"
  fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {printf "%.3f\n", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
[ -n "$before" ] && echo "median before/bare: $(median "${before_ratios[@]}")"
echo "median install/bare: $(median "${ratios[@]}")"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "target: install at most 1.05 of the bare download"
