#!/usr/bin/env python3
"""One exporter probing many simulated clusters, as one Prometheus job would.

Starts one simulator serving --clusters small clusters and one exporter with a
cluster file naming them all, then reports:

- CPU per probe of one cluster against a metrics-path scrape of the same
  cluster by the same exporter (both one after another, with Prometheus'
  request headers), and their ratio;
- every --interval seconds for --duration seconds, a probe of every cluster
  at once: the slowest probe, the median, peak threads (against the count
  after start-up), and peak RSS.

    bench/scrape/probe_bench.py [--build build/release] [--clusters 50]
        [--interval 5] [--duration 120] [--scrapes 30]
"""

import argparse
import concurrent.futures
import os
import statistics
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
from scrape_bench import PROMETHEUS_HEADERS, cpu_seconds, exporter_pid, status_kib  # noqa: E402


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class Peaks:
    def __init__(self, pid):
        self.pid, self.threads, self.rss_kib = pid, 0, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.threads = max(self.threads, thread_count(self.pid))
            self.rss_kib = max(self.rss_kib, status_kib(self.pid, "VmRSS"))
            self._stop.wait(0.05)

    def stop(self):
        self._stop.set()
        self._thread.join()


def cluster_addresses(sim, count):
    """The address of every simulated cluster, cluster 1 first, from the
    simulator's "cluster I listening on HOST:PORT" lines."""
    addresses = {1: sim.address}
    lines = iter(sim.lines)
    while len(addresses) < count:
        line = next(lines, None) or sim.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the simulator named {len(addresses)} clusters, not {count}")
        words = line.split()
        if line.startswith("cluster ") and " listening on " in line:
            addresses[int(words[1])] = words[-1]
    return [addresses[i] for i in sorted(addresses)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--clusters", type=int, default=50)
    parser.add_argument("--interval", type=float, default=5)
    parser.add_argument("--duration", type=float, default=120)
    parser.add_argument("--scrapes", type=int, default=30)
    options = parser.parse_args()
    harness.SIM = os.path.join(options.build, "tools", "quarvel-sim", "quarvel-sim")
    harness.EXPORTER = os.path.join(options.build, "src", "quarvel_exporter")
    workdir = tempfile.mkdtemp(prefix="qe-probe-bench-")
    sim = harness.Sim(workdir, "--static", "--clusters", str(options.clusters))
    exporter = None
    try:
        addresses = cluster_addresses(sim, options.clusters)
        config = os.path.join(workdir, "clusters.yml")
        with open(config, "w") as f:
            f.write("clusters:\n")
            for i, address in enumerate(addresses, 1):
                host, port = address.rsplit(":", 1)
                f.write(f"  - name: c{i}\n    host: {host}\n    port: {port}\n"
                        f"    ca_file: {sim.ca_file}\n")
        exporter = harness.Exporter(
            workdir, ["-config.file", config, "-host", sim.host, "-port", sim.port,
                      "-web.max-requests", "0"],
            env={"SSL_CERT_FILE": sim.ca_file})
        pid = exporter_pid(exporter)
        exporter.request("/metrics", headers=PROMETHEUS_HEADERS)
        exporter.request("/probe?target=c1", headers=PROMETHEUS_HEADERS)

        def cpu_per(path):
            before = cpu_seconds(pid)
            for _ in range(options.scrapes):
                status, _, _ = exporter.request(path, headers=PROMETHEUS_HEADERS)
                assert status == 200, status
            return (cpu_seconds(pid) - before) / options.scrapes * 1000

        metrics_ms = cpu_per("/metrics")
        probe_ms = cpu_per("/probe?target=c1")

        started_threads = thread_count(pid)
        peaks = Peaks(pid)
        latencies = []
        failed = 0

        def probe(name):
            start = time.perf_counter()
            status, _, _ = exporter.request(f"/probe?target={name}", headers=PROMETHEUS_HEADERS)
            return status, time.perf_counter() - start

        cpu_before = cpu_seconds(pid)
        rounds = 0
        end = time.monotonic() + options.duration
        with concurrent.futures.ThreadPoolExecutor(options.clusters) as pool:
            while time.monotonic() < end:
                tick = time.monotonic()
                for status, seconds in pool.map(probe, [f"c{i}" for i in
                                                        range(1, options.clusters + 1)]):
                    latencies.append(seconds)
                    failed += status != 200
                rounds += 1
                time.sleep(max(0, options.interval - (time.monotonic() - tick)))
        cpu_all = (cpu_seconds(pid) - cpu_before) / max(1, len(latencies)) * 1000
        peaks.stop()

        print(f"{options.clusters} clusters, a probe of each every {options.interval:g} s for "
              f"{options.duration:g} s ({rounds} rounds, {len(latencies)} probes, "
              f"{failed} not 200)")
        print(f"CPU per metrics-path scrape ms      {metrics_ms:10.2f}")
        print(f"CPU per probe ms                    {probe_ms:10.2f}   ratio {probe_ms / metrics_ms:.2f}")
        print(f"CPU per probe, all at once ms       {cpu_all:10.2f}")
        print(f"probe latency median ms             {statistics.median(latencies) * 1000:10.1f}")
        print(f"slowest probe ms                    {max(latencies) * 1000:10.1f}")
        print(f"threads after start-up / peak       {started_threads:5d} / {peaks.threads}")
        print(f"peak RSS MiB                        {peaks.rss_kib / 1024:10.1f}")
    finally:
        if exporter is not None:
            exporter.stop()
        sim.stop()


if __name__ == "__main__":
    main()
