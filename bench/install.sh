#!/usr/bin/env bash
# Install a 300 MB archive of 3,000 files: the install's steps after the download
# (unpack with libarchive's secure extraction, place the bundle) against `bsdtar -xf` plus a
# move of the bundle into place, timed the same way in the same run, alternating order.
#   bench/install.sh [FILES] [FILE_KIB] [ROUNDS]     (default 3000 files of 146 KiB, about 300 MB zipped, 3 rounds)
# With KRL_BENCH_BEFORE=<an earlier build's krl-bench-install> that one is timed in the same
# rounds too, so that a change's cost shows as two ratios against the same reference.
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-3000}
file_kib=${2:-146}
rounds=${3:-3}
cmake --build build --target krl-bench-install >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/krl-bench-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
# A bundle like a real one: folders of binaries and resources, two thirds of each file
# random (does not compress), one third text (does).
bundle="$work/src/bench.vst3"
mkdir -p "$bundle/Contents/Resources"
text=$(head -c $((file_kib * 1024 / 3)) /dev/zero | tr '\0' 'k')
for i in $(seq "$files"); do
  dir="$bundle/Contents/Resources/set-$((i % 30))"
  mkdir -p "$dir"
  { head -c $((file_kib * 1024 * 2 / 3)) /dev/urandom; printf '%s' "$text"; } >"$dir/file-$i.bin"
done
printf '{"Vendor": "Kavrel Audio", "Version": "1.0.0"}' >"$bundle/Contents/Resources/moduleinfo.json"
(cd "$work/src" && bsdtar -c --format zip -f "$work/release.zip" bench.vst3)
rm -rf "$work/src"
archive_mb=$(( $(stat -c %s "$work/release.zip") / 1000000 ))
cat "$work/release.zip" >/dev/null  # in the page cache for both

now() { date +%s.%N; }
reference() {
  local start end
  rm -rf "$work/stage" "$work/vst3/bench.vst3"
  mkdir -p "$work/vst3"
  sync  # the previous run's writes are on disk and do not slow this one
  start=$(now)
  mkdir "$work/stage" && bsdtar -xf "$work/release.zip" -C "$work/stage" && mv "$work/stage/bench.vst3" "$work/vst3/"
  end=$(now)
  echo "$end - $start" | bc -l
}
ours() {
  local program=${1:-build/bench/krl-bench-install}
  rm -rf "$work/stage" "$work/vst3/bench.vst3"
  mkdir -p "$work/vst3"
  local start end
  sync  # the previous run's writes are on disk and do not slow this one
  start=$(now)
  KRL_VST3_DIR="$work/vst3" "$program" bench "$work/release.zip" "$work/stage" >/dev/null 2>&1
  end=$(now)
  echo "$end - $start" | bc -l
}
before=${KRL_BENCH_BEFORE:-}

echo "archive: $archive_mb MB, $files files; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -z "$before" ]; then
  printf '%-6s %14s %12s %7s\n' round "bsdtar+mv" install ratio
  for round in $(seq "$rounds"); do
    if ((round % 2)); then r=$(reference); o=$(ours); else o=$(ours); r=$(reference); fi
    printf '%-6s %13.3fs %11.3fs %7.3f\n' "$round" "$r" "$o" "$(echo "$o / $r" | bc -l)"
  done
else
  printf '%-6s %14s %12s %12s %8s %8s\n' round "bsdtar+mv" before after "before/r" "after/r"
  for round in $(seq "$rounds"); do
    # The order turns each round, so that no one of the three always runs first.
    case $((round % 3)) in
      1) r=$(reference); b=$(ours "$before"); o=$(ours) ;;
      2) o=$(ours); r=$(reference); b=$(ours "$before") ;;
      0) b=$(ours "$before"); o=$(ours); r=$(reference) ;;
    esac
    printf '%-6s %13.3fs %11.3fs %11.3fs %8.3f %8.3f\n' "$round" "$r" "$b" "$o" "$(echo "$b / $r" | bc -l)" "$(echo "$o / $r" | bc -l)"
  done
fi
echo "target: ratio at most 1.2"
