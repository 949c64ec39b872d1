#!/usr/bin/env python3
"""What clients that read their answers slowly hold of the exporter's memory.

For each binary given (a baseline first, then the one under test, in the same
run since the machines are shared), against the simulator's large cluster:

  * N clients (60 by default) started 0.4 s apart, each asking for the metrics
    in the text format without gzip (about 19 MB), with a receive buffer of a
    few KiB, taking the status line at once and then one byte a second;
  * meanwhile a scrape as Prometheus sends it (gzip asked for) every 5 s;
  * RSS after start-up, before the readers and at the peak while they read,
    the slow readers' statuses and the scrapes' statuses.

    bench/http/slow_readers.py --sim build/release/tools/quarvel-sim/quarvel-sim \\
        --baseline /work/baseline/build/release/src/quarvel_exporter \\
        build/release/src/quarvel_exporter
"""

import argparse
import collections
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from load_limits import Peaks, exporter_pid, sample  # noqa: E402

LARGE = ["--brokers", "1000", "--queues", "1000", "--links", "100000", "--nodes", "1000"]
PROMETHEUS_HEADERS = (
    "Accept: application/openmetrics-text;version=1.0.0;q=0.5,"
    "text/plain;version=0.0.4;q=0.4,*/*;q=0.1\r\n"
    "Accept-Encoding: gzip\r\n"
    "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n")


class SlowReader:
    """One client that takes its answer a byte a second until told to stop."""

    def __init__(self, port):
        self.status = "none"
        self.taken = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(port,), daemon=True)
        self._thread.start()

    def _run(self, port):
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n")
            head = b""
            while b"\r\n" not in head:
                chunk = s.recv(64)
                if not chunk:
                    break
                head += chunk
            self.status = head.split(b" ")[1].decode() if b" " in head else "closed"
            self.taken = len(head)
            while not self._stop.wait(1.0):
                if not s.recv(1):
                    break
                self.taken += 1
            s.close()
        except OSError as e:
            self.status = type(e).__name__

    def stop(self):
        self._stop.set()
        self._thread.join()


def scrape(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(("GET /metrics HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n" +
                       PROMETHEUS_HEADERS + "\r\n").encode())
            data = b""
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                data += chunk
            return data.split(b" ")[1].decode() if data else "closed"
    except OSError as e:
        return type(e).__name__


def run_binary(binary, sim_bin, readers, spacing, hold):
    harness.EXPORTER, harness.SIM = binary, sim_bin
    workdir = tempfile.mkdtemp(prefix="qe-slow-")
    sim = harness.Sim(workdir, *LARGE)
    exporter = None
    try:
        exporter = harness.Exporter(workdir, ["-host", sim.host, "-port", sim.port],
                                    env={"SSL_CERT_FILE": sim.ca_file})
        pid = exporter_pid(exporter.proc)
        started = sample(pid)[2]
        first = scrape(exporter.port)
        before = sample(pid)[2]
        print(f"== {binary} (pid {pid}): RSS after start-up {started // 1024} MiB, "
              f"after one scrape ({first}) {before // 1024} MiB")
        peaks = Peaks(pid)
        slow, scrapes = [], collections.Counter()
        begin = time.monotonic()
        next_scrape = begin
        while time.monotonic() - begin < hold:
            now = time.monotonic()
            if len(slow) < readers and now - begin >= len(slow) * spacing:
                slow.append(SlowReader(exporter.port))
            if now >= next_scrape:
                scrapes[scrape(exporter.port)] += 1
                next_scrape = time.monotonic() + 5
            time.sleep(0.05)
        _, fds, rss = peaks.stop()
        statuses = collections.Counter(r.status for r in slow)
        for r in slow:
            r.stop()
        print(f"{len(slow)} slow readers for {hold:.0f} s: peak RSS {rss // 1024} MiB, "
              f"peak fds {fds}; their statuses {dict(statuses)}; "
              f"scrapes meanwhile {dict(scrapes)}")
        time.sleep(1)
        print(f"scrape afterwards: {scrape(exporter.port)}; "
              f"RSS {sample(pid)[2] // 1024} MiB")
    finally:
        if exporter is not None:
            exporter.stop()
        sim.stop()
        shutil.rmtree(workdir, True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--baseline")
    parser.add_argument("--readers", type=int, default=60)
    parser.add_argument("--spacing", type=float, default=0.4, help="seconds between readers")
    parser.add_argument("--hold", type=float, default=60, help="seconds the readers read")
    parser.add_argument("exporter")
    args = parser.parse_args()
    for binary in ([args.baseline] if args.baseline else []) + [args.exporter]:
        run_binary(os.path.abspath(binary), os.path.abspath(args.sim), args.readers,
                   args.spacing, args.hold)


if __name__ == "__main__":
    main()
