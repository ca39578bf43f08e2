#!/usr/bin/env bash
# The products command with a catalogue of KRL_BENCH_PRODUCTS plug-ins (500 unless set) and as
# many installed bundles, against the
# bare GET of the same catalogue, and with the signed catalogue checked (alternating with
# it unchecked in every round: the ratio of the two is the cost of verification), on loopback.
#   [KRL_BENCH_PRODUCTS=N] bench/products.sh [ROUNDS]   (default 40)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build -j4 --target krl-bench-products >/dev/null
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
build/bench/krl-bench-products "${1:-40}"
