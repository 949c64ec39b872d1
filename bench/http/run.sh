#!/usr/bin/env bash
# Landing-page throughput and latency with wrk, then the server's memory with
# 5,000 idle keep-alive connections open and a check that it still answers.
# Usage: bench/http/run.sh [build-dir]   (a Release build is meant)
set -euo pipefail
build=${1:-build/release}
server_bin=$build/bench/http/http_bench_server
here=$(dirname "$0")
idle=${IDLE_CONNECTIONS:-5000}

coproc SERVER { exec "$server_bin" 127.0.0.1:0; }
server_pid=$SERVER_PID
trap 'kill $server_pid 2>/dev/null || true' EXIT
read -r port <&"${SERVER[0]}"
url=http://127.0.0.1:$port/

rss_kib() { awk '/^VmRSS/ {print $2}' /proc/"$server_pid"/status; }

echo "== wrk -t 4 -c 64 -d 10s --latency $url"
wrk -t 4 -c 64 -d 10s --latency "$url" | tee /tmp/http_bench_wrk.txt
echo "requests/s: $(awk '/^Requests\/sec/ {print $2}' /tmp/http_bench_wrk.txt)"
echo "p99: $(awk '$1 == "99%" {print $2}' /tmp/http_bench_wrk.txt)"

before=$(rss_kib)
echo "== $idle idle keep-alive connections"
ready_file=$(mktemp)
python3 "$here/idle_clients.py" "$port" "$idle" >"$ready_file" &
clients_pid=$!
trap 'kill $server_pid $clients_pid 2>/dev/null || true; rm -f "$ready_file"' EXIT
until grep -q ready "$ready_file"; do
  kill -0 "$clients_pid" || { echo "idle clients failed"; exit 1; }
  sleep 0.2
done
sleep 1
after=$(rss_kib)
echo "server RSS before: ${before} KiB, with $idle idle connections: ${after} KiB"
echo "per idle connection: $(( (after - before) * 1024 / idle )) bytes"
echo "open descriptors: $(ls /proc/$server_pid/fd | wc -l)"
code=$(curl -s -o /dev/null -w '%{http_code} %{time_total}s' "$url")
echo "landing page with $idle idle connections open: $code"
