"""The exporter's threads are made at start-up: crowds of scrapes waiting for a
slow management API, or for a name lookup that never ends, make them busy,
never more of them."""

import concurrent.futures
import os
import socket
import threading
import time
import unittest

import harness

# Threads that may appear after start-up besides those made there: the
# allocator's background thread, started on its first purge.
SLACK = 2


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class ThreadSampler:
    """The highest thread count of a process while the sampler runs."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = thread_count(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, thread_count(self.pid))
            time.sleep(0.01)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


class SwallowingResolver:
    """A name server on a loopback address of its own (runs side by side take
    the next free one) that takes every query and never answers."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for last in range(77, 255):
            self.address = f"127.0.0.{last}"
            try:
                self.sock.bind((self.address, 53))
                break
            except OSError:
                if last == 254:
                    raise
        self.queries = 0
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            try:
                self.sock.recvfrom(4096)
            except OSError:
                return
            self.queries += 1

    def close(self):
        self.sock.close()


def scrape_all(exporter, count, headers=None):
    def one(_):
        status, _, _ = exporter.request("/metrics", headers=headers, timeout=120)
        return status

    with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
        return list(pool.map(one, range(count)))


class FixedThreads(harness.TestCase):
    def test_crowd_of_scrapes_waiting_for_a_slow_api_adds_no_threads(self):
        sim = self.start_sim()
        exporter = self.exporter_for(sim, "-web.max-requests", "0", level="error")
        exporter.metrics()  # one ordinary scrape before counting
        started = thread_count(exporter.proc.pid)
        sim.fault("/cluster/monitor=delay:2000")
        sampler = ThreadSampler(exporter.proc.pid)
        statuses = scrape_all(exporter, 100)
        peak = sampler.stop()
        self.assertEqual(statuses, [200] * 100)
        self.assertLessEqual(peak, started + SLACK, (started, peak))

    def test_scrapes_against_a_lookup_that_never_ends_add_no_threads(self):
        if os.geteuid() != 0:
            self.skipTest("a name server on port 53 needs root")
        resolver = SwallowingResolver()
        self.addCleanup(resolver.close)
        conf = os.path.join(self.workdir, "resolv.conf")
        with open(conf, "w") as f:
            f.write(f"nameserver {resolver.address}\noptions timeout:30 attempts:1\n")
        sim = self.start_sim()
        exporter = self.start_exporter(
            ["-host", "never-answered.q.test", "-port", sim.port, "-web.max-requests", "0"],
            env={"SSL_CERT_FILE": sim.ca_file}, mounts=[(conf, "/etc/resolv.conf")])
        started = thread_count(exporter.proc.pid)
        sampler = ThreadSampler(exporter.proc.pid)
        headers = {"X-Prometheus-Scrape-Timeout-Seconds": "2"}
        statuses = scrape_all(exporter, 50, headers)
        peak = sampler.stop()
        self.assertEqual(statuses, [200] * 50)
        self.assertLessEqual(peak, started + SLACK, (started, peak))
        # Calls that wait at once share the lookup in flight; a new one starts
        # only once every caller of the last gave up. A lookup of its own per
        # call would send two queries for each of the 650 calls.
        self.assertLess(resolver.queries, 50, resolver.queries)
        failures = [m for m in exporter.messages("error") if m.startswith("connect fail:")]
        self.assertTrue(failures)
        self.assertTrue(all("lookup never-answered.q.test: timed out" in m for m in failures),
                        failures[:3])


if __name__ == "__main__":
    unittest.main()
