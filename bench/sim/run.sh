#!/usr/bin/env bash
# Replies per second and latency of /link/lookup at 100,000 links over HTTPS
# with keep-alive, for a fixed (--static) and a live cluster; then the small
# default cluster with a fresh TLS connection per request, as the exporter
# calls it.
#   bench/sim/run.sh [BUILD_DIR]   (a Release build; default build/release)
#   DURATION=10s bench/sim/run.sh ...
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
sim=$(find "$build" -name quarvel-sim -type f -perm -u+x | head -n1)
[ -x "$sim" ] || { echo "no quarvel-sim under $build" >&2; exit 1; }
duration="${DURATION:-10s}"
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

start() {
  "$sim" --listen 127.0.0.1:0 --ca-file "$work/ca.pem" "$@" >"$work/out" 2>"$work/err" &
  pid=$!
  for _ in $(seq 100); do grep -q '^admin on' "$work/out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/out")
}
stop() {
  echo "   simulator CPU: $(awk '{printf "%.2f s", ($14+$15)/100}' /proc/$pid/stat)," \
    "peak RSS: $(awk '/VmHWM/ {print $2, $3}' /proc/$pid/status)"
  kill "$pid"; wait "$pid" || true; pid=""
}
run_wrk() {  # threads connections script path
  echo "-- wrk -t$1 -c$2 -d$duration -s $(basename "$3") $4"
  wrk -t"$1" -c"$2" -d"$duration" --latency -s "$3" "https://127.0.0.1:$port$4" |
    grep -E '^ +Latency +[0-9]| 50%| 99%|Requests/sec|Transfer/sec'
}

for mode in --static ""; do
  echo "== 1,000 brokers, 100,000 links, 1,000 nodes, ${mode:-live values}"
  start --brokers 1000 --links 100000 --nodes 1000 $mode
  run_wrk 1 1 "$here/post.lua" /link/lookup
  run_wrk 2 4 "$here/post.lua" /link/lookup
  stop
done

echo "== default cluster, a new TLS connection per request"
start
run_wrk 2 4 "$here/post_close.lua" /resource/monitor
stop
