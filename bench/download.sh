#!/usr/bin/env bash
# Download and verify a release from the development server on loopback: download_release (one pass: the
# digest is computed on a second thread as the blocks arrive) against two references timed the
# same way in the same run, the order turning from round to round: the bare transfer
# `curl -s -o FILE URL`, and `curl -s -o FILE URL && sha256sum FILE` (two passes). Prints each
# round's ratios and their medians. Also reports the growth of the download's peak resident
# memory over its size before it.
# With CUTS, then downloads the release once more from a server that cuts every answer off
# after 1/(CUTS+1) of the file, so that the download breaks CUTS times and is resumed, and
# reports how many bytes the server sent against the file's size.
#   bench/download.sh [SIZE_MIB] [ROUNDS] [CUTS]     (default 1024 MiB, 5 rounds, no cuts)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
rounds=${2:-5}
cuts=${3:-0}
cmake --build build --target krl krl-devserver krl-bench-download >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/krl-bench-download-XXXXXX")
server_pid=
cut_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$cut_pid" ] && kill "$cut_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a development server with the large plug-in "big-test" (whose archive it streams
# from disk) and the extra options, its output in LOG; sets started_pid and started_url.
start_server() {
  local log=$1
  shift
  build/devserver/krl-devserver --port 0 --big-release-mb "$size_mib" --data "$work/data" "$@" >"$log" 2>&1 &
  started_pid=$!
  until grep -q '^krl-devserver listening on ' "$log"; do
    kill -0 "$started_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
    sleep 0.2
  done
  started_url=$(sed -n 's/^krl-devserver listening on //p' "$log")
}

start_server "$work/server.txt" --codes-file "$work/codes"
server_pid=$started_pid
export KRL_SERVER=$started_url
export KRL_SESSION_FILE=$work/session.json
build/src/cli/krl invoke send_code '{"email":"bench@example.com"}' >/dev/null
code=$(tail -n 1 "$work/codes" | cut -d' ' -f2)
build/src/cli/krl invoke sign_in "{\"code\":\"$code\",\"email\":\"bench@example.com\"}" >/dev/null
read -r url sha size < <(build/src/cli/krl invoke products | python3 -c '
import json, sys
for p in json.load(sys.stdin)["products"]:
    if p["id"] == "big-test":
        r = p["latest"]
        print(r["url"], r["sha256"], r["size"])')
curl -s -o /dev/null "$url"  # the served file is now in the page cache for both

now() { date +%s.%N; }
bare() {
  local start end
  sync  # the previous run's writes are on disk and do not slow this one
  start=$(now)
  curl -s -o "$work/bare.zip" "$url"
  end=$(now)
  rm -f "$work/bare.zip"
  echo "$end - $start" | bc -l
}
reference() {
  local start end
  sync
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

echo "release: $size bytes from $url; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
if ((rounds > 0)); then
  printf '%-6s %9s %12s %12s %9s %11s %14s\n' round curl "curl+sha256" download_rel "vs curl" "vs c+sha" peak_growth
  bare_ratios=() ref_ratios=()
  for round in $(seq "$rounds"); do
    # Each of the three goes first, second and third in turn.
    case $((round % 3)) in
      1) b=$(bare); o=$(ours); r=$(reference) ;;
      2) o=$(ours); r=$(reference); b=$(bare) ;;
      0) r=$(reference); b=$(bare); o=$(ours) ;;
    esac
    bare_ratios+=("$(echo "$o / $b" | bc -l)")
    ref_ratios+=("$(echo "$o / $r" | bc -l)")
    printf '%-6s %8.3fs %11.3fs %11.3fs %9.3f %11.3f %10d KiB\n' "$round" "$b" "$r" "$o" \
      "${bare_ratios[-1]}" "${ref_ratios[-1]}" "$(cat "$work/growth")"
  done
  median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
  printf 'median ratio: %.3f of curl, %.3f of curl+sha256; load after: %s\n' "$(median "${bare_ratios[@]}")" \
    "$(median "${ref_ratios[@]}")" "$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "targets: at most 1.10 of curl; at most 0.8 of curl+sha256; peak growth at most 16384 KiB"
fi

((cuts > 0)) || exit 0
# The same archive from a second server on the same data folder, every answer cut short.
cut_after=$((size / (cuts + 1) + 1))
start_server "$work/cut.txt" --cut-after "$cut_after"
cut_pid=$started_pid
cut_url=$started_url/${url#http://127.0.0.1:*/}
start=$(now)
KRL_DOWNLOAD_RETRIES=3 build/bench/krl-bench-download "$cut_url" "$sha" "$size" "$work/cut.zip" >/dev/null
end=$(now)
rm -f "$work/cut.zip"
kill "$cut_pid"; wait "$cut_pid" 2>/dev/null || true; cut_pid=
read -r sent answers cut_answers < <(awk '/^krl-devserver: sent / {s += $3; n++; if ($NF == "(cut)") c++} END {print s+0, n+0, c+0}' "$work/cut.txt")
printf 'cut run: %d answers (%d cut after %d bytes), %d bytes sent for a file of %d: %.4f of its size, in %.1fs\n' \
  "$answers" "$cut_answers" "$cut_after" "$sent" "$size" "$(echo "$sent / $size" | bc -l)" "$(echo "$end - $start" | bc -l)"
echo "target: at most 1.05 of its size"
