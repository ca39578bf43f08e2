#!/bin/sh
# Runs one harness: fuzz/run.sh NAME [SECONDS] [libFuzzer options...]
# The seed corpus fuzz/corpus/NAME is only read; what the fuzzer learns goes to
# fuzz/work/NAME/corpus, reproducers of findings to fuzz/work/NAME/, and the output to
# fuzz/work/NAME/fuzz.log. Run it under nice: the harness takes a whole core.
# -handle_xfsz=0 leaves a write past a harness's file size limit to fail with EFBIG (the
# unpack harness limits its files) instead of being reported as a crash.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
name=$1
seconds=${2:-600}
[ $# -ge 2 ] && shift 2 || shift $#
binary=$here/../build-fuzz/fuzz/fuzz_$name
work=$here/work/$name
mkdir -p "$work/corpus"
# Undefined behaviour stops the run like a crash, so that it is reported and kept.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
exec "$binary" "$work/corpus" "$here/corpus/$name" -max_total_time="$seconds" -artifact_prefix="$work/" \
    -print_final_stats=1 -handle_xfsz=0 "$@" >"$work/fuzz.log" 2>&1
