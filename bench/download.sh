#!/usr/bin/env bash
# Download and verify a release from a loopback server: download_release (one pass: the
# digest is computed as the blocks arrive) against `curl -s -o FILE URL && sha256sum FILE`
# (two passes), timed the same way in the same run, alternating which goes first. Also
# reports the growth of the download's peak resident memory over its size before it.
#   bench/download.sh [SIZE_MIB] [ROUNDS]     (default 1024 MiB, 3 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
rounds=${2:-3}
cmake --build build --target krl-bench-file-server krl-bench-download >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/krl-bench-download-XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/served"
head -c $((size_mib * 1048576)) /dev/urandom >"$work/served/release.zip"
sha=$(sha256sum "$work/served/release.zip" | cut -d' ' -f1)
size=$(stat -c %s "$work/served/release.zip")

coproc SERVER { exec build/bench/krl-bench-file-server "$work/served"; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
url="http://127.0.0.1:$port/release.zip"
curl -s -o /dev/null "$url"  # the served file is now in the page cache for both

now() { date +%s.%N; }
reference() {
  local start end
  sync  # the previous run's writes are on disk and do not slow this one
  start=$(now)
  curl -s -o "$work/reference.zip" "$url" && sha256sum "$work/reference.zip" >/dev/null
  end=$(now)
  rm -f "$work/reference.zip"
  echo "$end - $start" | bc -l
}
ours() {
  local start end out
  sync  # the previous run's writes are on disk and do not slow this one
  start=$(now)
  out=$(build/bench/krl-bench-download "$url" "$sha" "$size" "$work/ours.zip")
  end=$(now)
  rm -f "$work/ours.zip"
  awk '/^growth_kib/ {print $2}' <<<"$out" >"$work/growth"
  echo "$end - $start" | bc -l
}

echo "release: $size_mib MiB from $url; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %12s %12s %7s %14s\n' round "curl+sha256" download_rel ratio peak_growth
for round in $(seq "$rounds"); do
  if ((round % 2)); then r=$(reference); o=$(ours); else o=$(ours); r=$(reference); fi
  printf '%-6s %11.3fs %11.3fs %7.3f %10d KiB\n' "$round" "$r" "$o" "$(echo "$o / $r" | bc -l)" "$(cat "$work/growth")"
done
echo "targets: ratio at most 0.8; peak growth at most 16384 KiB"
