#!/usr/bin/env python3
"""Scrape benchmark: the release exporter against quarvel-sim.

Reports, for a small and a large simulated cluster, the latency of a full
scrape (median and p99), the exporter's CPU seconds per scrape (from
/proc/<pid>/stat), its peak RSS (VmHWM) and its RSS after the scrapes, then the
same with 16 scrapes at once.

    bench/scrape/scrape_bench.py [--build build/release] [--scrapes 20]
"""

import argparse
import concurrent.futures
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

CLUSTERS = {
    "small": ["--brokers", "3", "--queues", "20", "--links", "30", "--nodes", "3"],
    "large": ["--brokers", "1000", "--queues", "1000", "--links", "100000", "--nodes", "1000"],
}
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def scrape(port):
    start = time.perf_counter()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=120) as reply:
        size = len(reply.read())
    return time.perf_counter() - start, size


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def run(cluster, args, scrapes, concurrency):
    workdir = tempfile.mkdtemp(prefix="qe-bench-")
    sim = harness.Sim(workdir, "--static", *CLUSTERS[cluster])
    try:
        exporter = harness.Exporter(
            workdir, ["-host", sim.host, "-port", sim.port],
            env={"SSL_CERT_FILE": sim.ca_file})
        pid = exporter.proc.pid
        try:
            scrape(exporter.port)  # warm-up
            rss_idle = status_kib(pid, "VmRSS")
            cpu0 = cpu_seconds(pid)
            latencies, size = [], 0
            for _ in range(scrapes):
                seconds, size = scrape(exporter.port)
                latencies.append(seconds)
            cpu_per_scrape = (cpu_seconds(pid) - cpu0) / scrapes
            peak_serial = status_kib(pid, "VmHWM")
            rss_after = status_kib(pid, "VmRSS")

            cpu0 = cpu_seconds(pid)
            start = time.perf_counter()
            with concurrent.futures.ThreadPoolExecutor(concurrency) as pool:
                burst = list(pool.map(lambda _: scrape(exporter.port)[0], range(concurrency)))
            wall = time.perf_counter() - start
            cpu_burst = cpu_seconds(pid) - cpu0
            peak_burst = status_kib(pid, "VmHWM")
            rss_after_burst = status_kib(pid, "VmRSS")
        finally:
            exporter.stop()
    finally:
        sim.stop()
    print(f"[{cluster}] reply {size / 1e6:.1f} MB; {scrapes} scrapes one at a time: "
          f"median {statistics.median(latencies) * 1000:.1f} ms, p99 {pct(latencies, 0.99) * 1000:.1f} ms, "
          f"CPU {cpu_per_scrape * 1000:.1f} ms/scrape; RSS idle {rss_idle / 1024:.1f} MiB, "
          f"peak {peak_serial / 1024:.1f} MiB, after {rss_after / 1024:.1f} MiB")
    print(f"[{cluster}] {concurrency} at once: wall {wall * 1000:.0f} ms, "
          f"median {statistics.median(burst) * 1000:.1f} ms, max {max(burst) * 1000:.1f} ms, "
          f"CPU {cpu_burst / concurrency * 1000:.1f} ms/scrape; peak RSS {peak_burst / 1024:.1f} MiB, "
          f"after {rss_after_burst / 1024:.1f} MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--scrapes", type=int, default=20)
    parser.add_argument("--concurrency", type=int, default=16)
    parser.add_argument("--cluster", choices=sorted(CLUSTERS), action="append")
    options = parser.parse_args()
    harness.EXPORTER = os.path.join(options.build, "src", "quarvel_exporter")
    harness.SIM = os.path.join(options.build, "tools", "quarvel-sim", "quarvel-sim")
    for cluster in options.cluster or ["small", "large"]:
        run(cluster, options, options.scrapes, options.concurrency)


if __name__ == "__main__":
    main()
