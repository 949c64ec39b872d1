#!/usr/bin/env python3
"""What crowds of clients cost the exporter: peak threads, descriptors and RSS.

For each binary given (a baseline first, then the one under test, in the same
run since the machines are shared):

  * N concurrent metrics requests (200 and 2,000 by default) against a
    management API slowed down by the fault rule /cluster/monitor=delay:9000,
    with the statuses they got and how long the last one took;
  * 1,000 connections each sending an unfinished header of up to 1 MiB:
    peak RSS, and how many of them are still open 35 s later.

    bench/http/load_limits.py --sim build/release/tools/quarvel-sim/quarvel-sim \\
        --baseline /tmp/base/src/quarvel_exporter build/release/src/quarvel_exporter
"""

import argparse
import asyncio
import collections
import os
import resource
import shutil
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402


def exporter_pid(proc):
    for pid in harness.children_of(proc.pid):
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "quarvel_exporter":
                return pid
        except OSError:
            pass
    return proc.pid


def sample(pid):
    """(threads, descriptors, RSS in KiB) of the process now."""
    threads = rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return threads, len(os.listdir(f"/proc/{pid}/fd")), rss


class Peaks:
    """Samples a process every 100 ms on a thread of its own, keeping maxima."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, (0, 0, 0), threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                now = sample(self.pid)
            except OSError:
                return
            self.peak = tuple(max(a, b) for a, b in zip(self.peak, now))
            self._stop.wait(0.1)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


async def metrics_request(port):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"GET /metrics HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
        await writer.drain()
        status_line = await reader.readline()
        await reader.read()
        writer.close()
        return status_line.split()[1].decode() if status_line else "closed"
    except OSError as e:
        return type(e).__name__


async def crowd(port, count):
    start = time.monotonic()
    statuses = await asyncio.gather(*(metrics_request(port) for _ in range(count)))
    return collections.Counter(statuses), time.monotonic() - start


async def unfinished_headers(port, count, size, hold_s):
    """Opens `count` connections that each send up to `size` bytes of a header
    that never ends; returns how many are still open after `hold_s`."""
    head = b"GET / HTTP/1.1\r\nHost: bench\r\nX-Pad: "
    chunk = b"a" * 16384

    async def one():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(head)
            sent = len(head)
            while sent < size:
                writer.write(chunk)
                sent += len(chunk)
                await asyncio.wait_for(writer.drain(), 5)
            return reader, writer
        except (OSError, asyncio.TimeoutError):
            return None

    conns = await asyncio.gather(*(one() for _ in range(count)))
    await asyncio.sleep(hold_s)
    still_open = 0
    for conn in conns:
        if conn is None:
            continue
        reader, writer = conn
        try:
            # An answer (431) or the end of the stream means it is not held.
            await asyncio.wait_for(reader.read(1), 0.05)
        except asyncio.TimeoutError:
            still_open += 1
        except OSError:
            pass
        writer.close()
    return still_open


def run_binary(binary, sim_bin, crowds, header_conns, max_requests):
    harness.EXPORTER, harness.SIM = binary, sim_bin
    workdir = tempfile.mkdtemp(prefix="qe-load-")
    sim = harness.Sim(workdir)
    exporter = None
    try:
        exporter = harness.Exporter(
            workdir, ["-host", sim.host, "-port", sim.port, "-web.max-requests", max_requests],
            env={"SSL_CERT_FILE": sim.ca_file})
        pid = exporter_pid(exporter.proc)
        print(f"== {binary} (pid {pid}), -web.max-requests {max_requests}  "
              f"after start-up: threads/fds/RSS KiB = {sample(pid)}")
        sim.fault("/cluster/monitor=delay:9000")
        for count in crowds:
            peaks = Peaks(pid)
            statuses, took = asyncio.run(crowd(exporter.port, count))
            threads, fds, rss = peaks.stop()
            print(f"{count} concurrent metrics requests: peak threads {threads}, fds {fds}, "
                  f"RSS {rss // 1024} MiB; statuses {dict(statuses)}; last done after {took:.1f} s")
            time.sleep(2)
        sim.clear_faults()
        if header_conns == 0:
            return
        before = sample(pid)[2]
        peaks = Peaks(pid)
        held = asyncio.run(unfinished_headers(exporter.port, header_conns, 1_000_000, 35))
        threads, fds, rss = peaks.stop()
        print(f"{header_conns} connections with an unfinished 1 MB header: RSS {before // 1024} -> "
              f"peak {rss // 1024} MiB, peak fds {fds}; still held after 35 s: {held}")
        print(f"landing page afterwards: {exporter.request('/')[0]}")
    finally:
        if exporter is not None:
            exporter.stop()
        sim.stop()
        shutil.rmtree(workdir, True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--baseline")
    parser.add_argument("--crowds", default="200,2000")
    parser.add_argument("--header-connections", type=int, default=1000,
                        help="0 leaves out the unfinished headers")
    parser.add_argument("--max-requests", default="40",
                        help="values of -web.max-requests to run with, comma-separated")
    parser.add_argument("exporter")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    crowds = [int(c) for c in args.crowds.split(",")]
    for max_requests in args.max_requests.split(","):
        for binary in ([args.baseline] if args.baseline else []) + [args.exporter]:
            run_binary(os.path.abspath(binary), os.path.abspath(args.sim), crowds,
                       args.header_connections, max_requests)


if __name__ == "__main__":
    main()
