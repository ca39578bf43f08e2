#!/usr/bin/env bash
# The products command with a 500-plug-in catalogue and 500 installed bundles, against the
# bare GET of the same catalogue, and with the signed catalogue checked (alternating with
# it unchecked in every round: the ratio of the two is the cost of verification), on loopback.
#   bench/products.sh [ROUNDS]   (default 40)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build -j4 --target krl-bench-products >/dev/null
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
build/bench/krl-bench-products "${1:-40}"
