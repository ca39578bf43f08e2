#!/usr/bin/env bash
# The products command with a 500-plug-in catalogue and 500 installed bundles, against the
# bare GET of the same catalogue, on loopback.   bench/products.sh [ROUNDS]   (default 40)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target krl-bench-products >/dev/null
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
build/bench/krl-bench-products "${1:-40}"
