#!/usr/bin/env bash
# An update of an installed bundle in which 3 files of FILES changed: by parts (the signed
# list of files, the changed entries fetched by byte ranges) against the whole archive (the
# same releases from a server that publishes no lists), alternating, in the same run.
# Prints, for each round, the bytes fetched (release-file bytes the development server sent),
# the bytes written by the process (wchar) and the time, then the medians and their ratios.
#   bench/delta_update.sh [FILES] [FILE_BYTES] [ROUNDS]   (default 3000 files of 100,000 bytes, about 300 MB, 5 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target krl-bench-delta-update krl-devserver krl >/dev/null
exec build/bench/krl-bench-delta-update "${1:-3000}" "${2:-100000}" "${3:-5}"
