#!/usr/bin/env bash
# Peak memory and time of products, app_update, sign_in and send_code (an error body) for
# hostile shapes of the server's answer.   bench/answers.sh [MIB...]   (default 4 31)
# KRL=OTHER/build/src/cli/krl bench/answers.sh measures another build.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target krl krl-bench-answers >/dev/null
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
build/bench/krl-bench-answers "${KRL:-build/src/cli/krl}" "$@"
