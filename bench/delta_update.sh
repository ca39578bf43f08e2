#!/usr/bin/env bash
# An update of an installed bundle in which 3 files of FILES changed: by parts (the signed
# list of files, the changed entries fetched by byte ranges) against the whole archive (the
# same releases from a server that publishes no lists), alternating, in the same run.
# Prints, for each round, the bytes fetched (release-file bytes the development server sent,
# plus the list), the bytes written by the process (wchar) and the time, then the medians and
# their ratios.
#   bench/delta_update.sh [--rate RATE] [FILES] [FILE_BYTES] [ROUNDS]
#     (default 3000 files of 100,000 bytes, about 300 MB, 5 rounds)
# --rate (such as 1gbit; needs root, unshare and tc) runs it all in a private network
# namespace whose loopback is shaped to that rate, so the times are those of such a line.
set -euo pipefail
cd "$(dirname "$0")/.."
rate=
if [ "${1:-}" = --rate ]; then rate=$2; shift 2; fi
cmake --build build --target krl-bench-delta-update krl-devserver krl >/dev/null
args=("${1:-3000}" "${2:-100000}" "${3:-5}")
if [ -z "$rate" ]; then exec build/bench/krl-bench-delta-update "${args[@]}"; fi
exec unshare --net -- sh -c '
  ip link set lo up &&
  tc qdisc add dev lo root tbf rate "$0" burst 256kb latency 100ms &&
  echo "loopback shaped to $0 in a private network namespace" &&
  exec build/bench/krl-bench-delta-update "$@"' "$rate" "${args[@]}"
