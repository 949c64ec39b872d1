#!/usr/bin/env python3
"""Scrape benchmark: release exporters against quarvel-sim.

For a small and a large simulated cluster it reports, per exporter:
- latency of a full scrape, one at a time (median and p90),
- CPU seconds per scrape (from /proc/<pid>/stat),
- the span of the scrape's management API calls, from the first connection the
  simulator accepted to the last reply it finished writing (median),
- peak RSS (VmHWM) and RssAnon after the run (and after --idle seconds),
- N scrapes at once: wall time, CPU per scrape and peak RSS.

Scrapes carry the headers Prometheus sends (gzip included) unless --plain.
The exporters trust the simulator's CA through SSL_CERT_FILE and see the rest
of this environment as it is: SSL_CERT_DIR=/etc/ssl/certs measures them with
the system's roots read as well.
With --vs OTHER_BINARY a second exporter runs side by side against the same
simulator; scrapes alternate between the two and every figure is printed for
both with their ratio (this build / other), since only ratios from one run
count on a shared machine.

    bench/scrape/scrape_bench.py [--build build/release] [--vs OTHER] [--scrapes 30]
        [--concurrency 8] [--idle 130] [--cluster small|large] [--plain]
        [--session-tickets]
"""

import argparse
import concurrent.futures
import http.client
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

CLUSTERS = {
    "small": ["--brokers", "3", "--queues", "20", "--links", "30", "--nodes", "3"],
    "large": ["--brokers", "1000", "--queues", "1000", "--links", "100000", "--nodes", "1000"],
}
PROMETHEUS_HEADERS = {
    "Accept": "application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
              "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
    "Accept-Encoding": "gzip",
    "User-Agent": "Prometheus/2.42.0",
    "X-Prometheus-Scrape-Timeout-Seconds": "10",
}
TICKS = os.sysconf("SC_CLK_TCK")
OPERATIONS = 13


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


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


class Target:
    """One exporter process and the figures measured on it."""

    def __init__(self, name, binary, workdir, sim, headers):
        self.name = name
        self.headers = headers
        harness.EXPORTER = binary
        self.exporter = harness.Exporter(
            os.path.join(workdir, name), ["-host", sim.host, "-port", sim.port],
            env={"SSL_CERT_FILE": sim.ca_file})
        self.pid = exporter_pid(self.exporter)
        self.latencies, self.spans, self.cpu = [], [], 0.0
        self.figures = {}

    def scrape(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.exporter.port, timeout=120)
        start = time.perf_counter()
        conn.request("GET", "/metrics", headers=self.headers)
        reply = conn.getresponse()
        size = len(reply.read())
        seconds = time.perf_counter() - start
        conn.close()
        if reply.status != 200:
            raise RuntimeError(f"{self.name}: scrape answered {reply.status}")
        return seconds, size

    def stop(self):
        self.exporter.stop()


def exporter_pid(exporter):
    """The exporter runs under unshare and sh, which exec it: wait for the exec."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for pid in harness.children_of(exporter.proc.pid):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip().startswith("quarvel_export"):
                        return pid
            except OSError:
                pass
        time.sleep(0.05)
    return exporter.proc.pid


def call_span(sim):
    """Seconds from the first accepted connection to the last reply written."""
    requests = [r for r in sim.requests() if r.get("answeredUs")]
    if len(requests) < OPERATIONS:
        return None
    return (max(r["answeredUs"] for r in requests) - min(r["acceptedUs"] for r in requests)) / 1e6


def run(cluster, targets_spec, options, headers):
    workdir = tempfile.mkdtemp(prefix="qe-bench-")
    extra = ["--session-tickets"] if options.session_tickets else []
    sim = harness.Sim(workdir, "--static", *extra, *CLUSTERS[cluster])
    targets = []
    try:
        for name, binary in targets_spec:
            os.makedirs(os.path.join(workdir, name), exist_ok=True)
            targets.append(Target(name, binary, workdir, sim, headers))
        size = 0
        for t in targets:  # warm-up
            _, size = t.scrape()
        cpu0 = {t.name: cpu_seconds(t.pid) for t in targets}
        for _ in range(options.scrapes):
            for t in targets:
                sim.clear_requests()
                seconds, _ = t.scrape()
                t.latencies.append(seconds)
                span = call_span(sim)
                if span is not None:
                    t.spans.append(span)
        for t in targets:
            f = t.figures
            f["latency median ms"] = statistics.median(t.latencies) * 1000
            f["latency p90 ms"] = pct(t.latencies, 0.90) * 1000
            f["CPU per scrape ms"] = (cpu_seconds(t.pid) - cpu0[t.name]) / options.scrapes * 1000
            f["call span median ms"] = statistics.median(t.spans) * 1000 if t.spans else 0.0
            f["peak RSS MiB"] = status_kib(t.pid, "VmHWM") / 1024
            f["RssAnon after MiB"] = status_kib(t.pid, "RssAnon") / 1024

        # One burst per exporter, one after the other, so they do not share the cores.
        for t in targets:
            cpu_before = cpu_seconds(t.pid)
            start = time.perf_counter()
            with concurrent.futures.ThreadPoolExecutor(options.concurrency) as pool:
                burst = list(pool.map(lambda _: t.scrape()[0], range(options.concurrency)))
            f = t.figures
            f[f"{options.concurrency} at once: wall ms"] = (time.perf_counter() - start) * 1000
            f[f"{options.concurrency} at once: CPU per scrape ms"] = \
                (cpu_seconds(t.pid) - cpu_before) / options.concurrency * 1000
            f[f"{options.concurrency} at once: max latency ms"] = max(burst) * 1000
            f[f"{options.concurrency} at once: peak RSS MiB"] = status_kib(t.pid, "VmHWM") / 1024
        if options.idle > 0:
            time.sleep(options.idle)
            for t in targets:
                t.figures[f"RssAnon after {options.idle:.0f} s idle MiB"] = \
                    status_kib(t.pid, "RssAnon") / 1024
    finally:
        for t in targets:
            t.stop()
        sim.stop()
    report(cluster, size, targets)


def report(cluster, size, targets):
    print(f"\n[{cluster}] reply {size / 1e6:.2f} MB as sent")
    names = [t.name for t in targets]
    header = f"{'figure':42}" + "".join(f"{n:>14}" for n in names)
    if len(targets) == 2:
        header += f"{'ratio':>10}"
    print(header)
    for key in targets[0].figures:
        values = [t.figures[key] for t in targets]
        line = f"{key:42}" + "".join(f"{v:14.1f}" for v in values)
        if len(values) == 2:
            line += f"{values[0] / values[1]:10.2f}" if values[1] else f"{'-':>10}"
        print(line)
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--vs", metavar="OTHER_BINARY", help="a second exporter to compare")
    parser.add_argument("--scrapes", type=int, default=30)
    parser.add_argument("--concurrency", type=int, default=8)
    parser.add_argument("--idle", type=float, default=0,
                        help="seconds to wait before reading RssAnon once more")
    parser.add_argument("--cluster", choices=sorted(CLUSTERS), action="append")
    parser.add_argument("--session-tickets", action="store_true",
                        help="let the simulator hand out TLS session tickets")
    parser.add_argument("--plain", action="store_true",
                        help="scrape without Prometheus' headers (text, no gzip)")
    options = parser.parse_args()
    harness.SIM = os.path.join(options.build, "tools", "quarvel-sim", "quarvel-sim")
    targets = [("this", os.path.join(options.build, "src", "quarvel_exporter"))]
    if options.vs:
        targets.append(("other", os.path.abspath(options.vs)))
    headers = {} if options.plain else PROMETHEUS_HEADERS
    for cluster in options.cluster or ["small", "large"]:
        run(cluster, targets, options, headers)


if __name__ == "__main__":
    main()
