"""An exporter that runs out of memory: whatever runs out fails what it was
doing (a reply's handling, its decoding, the encoding of the answer), and the
process goes on serving every cluster in full once memory is there again."""

import concurrent.futures
import os
import re
import select
import signal
import subprocess
import time
import unittest

import harness

FAILING_NEW = os.environ.get("QE_FAILING_NEW", "")
# The failing allocator starts a period of failures at this signal and ends
# it at the next one.
FAILING_SIGNAL = signal.SIGRTMIN + 5
RECOVER_SIGNAL = signal.SIGRTMIN + 6
FAILING_MS = 3000


def exporter_pid(exporter):
    """The exporter's own process: the one started, or its child when the
    namespace is made by a process of its own."""
    pid = exporter.proc.pid
    for child in harness.children_of(pid):
        with open(f"/proc/{child}/comm") as f:
            if f.read().startswith("quarvel_export"):  # the name as the kernel cuts it
                return child
    return pid


def names(text):
    return {key.split("{", 1)[0] for key in harness.metric_lines(text)}


class ShortOfMemory(harness.TestCase):
    def start_with_cluster_file(self, sim, env=None):
        config = os.path.join(self.workdir, "clusters.yml")
        with open(config, "w") as f:
            f.write(f"clusters:\n  - name: big\n    host: {sim.host}\n    port: {sim.port}\n"
                    f"    ca_file: {sim.ca_file}\n")
        return self.exporter_for(sim, "-config.file", config, level="error", env=env)

    def assert_serving_in_full(self, exporter, expected):
        if exporter.proc.poll() is not None:
            _, err = exporter.finish(timeout=5)
            # The failing allocator wrote the stack and the mappings it needs.
            lines = err.splitlines()
            maps = [i for i, line in enumerate(lines) if re.match(r"[0-9a-f]+-[0-9a-f]+ ", line)]
            stack = lines[max(0, maps[0] - 40):maps[0]] if maps else lines[-40:]
            own = [lines[i] for i in maps if "quarvel_exporter" in lines[i]][:1]
            self.fail(f"the exporter ended with {exporter.proc.returncode}:\n"
                      + "\n".join(stack + own))
        for path in ("/metrics", "/probe?target=big"):
            with self.subTest(path=path):
                self.assertEqual(names(exporter.metrics(path)), expected)

    def signal_and_wait(self, pid, signum, acks):
        os.kill(pid, signum)
        ready, _, _ = select.select([acks], [], [], 30)
        self.assertTrue(ready, f"the failing allocator did not take signal {signum}")
        self.assertEqual(os.read(acks, 1), b"!")

    def assert_failures_name_their_cluster(self, exporter):
        entries = exporter.log_entries()
        # No failure of a scrape's own work leaves its thread unhandled.
        escaped = [e["line"] for e in entries if e["msg"].startswith("scrape step failed")]
        self.assertEqual(escaped, [])
        for e in entries:
            if e["msg"].startswith("Error scraping for ") and e["target"] is not None:
                self.assertEqual(e["target"], "big", e["line"])

    def test_allocations_failing_for_a_while_leave_every_cluster_served(self):
        if not FAILING_NEW or not os.path.exists(FAILING_NEW):
            self.skipTest("the failing allocator was not built")
        sim = self.start_sim("--links", "2000", "--brokers", "50")
        # Allocations of the size of reply bodies, decoded lists and answers;
        # the event loops' own small records are spared.
        # The allocator says on this FIFO when each signal took effect; the
        # period's own time limit is only a backstop.
        ack = os.path.join(self.workdir, "failing-new-ack")
        os.mkfifo(ack)
        acks = os.open(ack, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, acks)
        # A writer of the test's own, so that the allocator closing its end
        # never reads as the end of the FIFO.
        self.addCleanup(os.close, os.open(ack, os.O_WRONLY))
        env = {"LD_PRELOAD": FAILING_NEW, "FAILING_NEW_PERMILLE": "20",
               "FAILING_NEW_MS": str(20 * FAILING_MS), "FAILING_NEW_MIN_BYTES": "512",
               "FAILING_NEW_ACK": ack}
        # The sanitizer's runtime asks to come first; the failing allocator
        # only replaces the C++ operators and leaves malloc to it.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        exporter = self.start_with_cluster_file(sim, env=env)
        pid = exporter_pid(exporter)
        expected = names(exporter.metrics())

        def scrape(path):
            try:
                return exporter.request(path, timeout=30)[0]
            except OSError:
                return None  # the connection itself ran out

        for period in range(2):
            with self.subTest(period=period):
                self.signal_and_wait(pid, FAILING_SIGNAL, acks)
                end = time.monotonic() + FAILING_MS / 1000
                statuses = []
                with concurrent.futures.ThreadPoolExecutor(8) as pool:
                    while time.monotonic() < end:
                        batch = [pool.submit(scrape, p) for p in ("/metrics", "/probe?target=big")
                                 for _ in range(4)]
                        statuses += [b.result() for b in batch]
                self.assertTrue(set(statuses) <= {200, 500, 503, None}, set(statuses))
                # Once allocations succeed again, every cluster is served in full.
                self.signal_and_wait(pid, RECOVER_SIGNAL, acks)
                self.assert_serving_in_full(exporter, expected)
        self.assert_failures_name_their_cluster(exporter)

    def test_a_large_probe_short_of_address_space_fails_cleanly(self):
        sim = self.start_sim("--links", "100000", "--brokers", "1000", "--nodes", "1000")
        exporter = self.start_with_cluster_file(sim)
        pid = exporter_pid(exporter)
        if harness.under_sanitizer(pid):
            self.skipTest("address-space limits do not apply to sanitized builds")
        # Idle: one small scrape made every thread and the memory it keeps.
        exporter.request("/")
        limit = harness.vm_size_bytes(pid) + (48 << 20)
        for run in range(10):
            with self.subTest(run=run):
                subprocess.run(["prlimit", f"--pid={pid}", f"--as={limit}:unlimited"], check=True)
                try:
                    status, _, body = exporter.request("/probe?target=big", timeout=60)
                finally:
                    subprocess.run(["prlimit", f"--pid={pid}", "--as=unlimited:unlimited"],
                                   check=True)
                self.assertIsNone(exporter.proc.poll())
                if status != 200:
                    # Only the encoding of the whole answer may fail the whole answer.
                    self.assertEqual(status, 500)
                    self.assertIn(b"out of memory", body)
        self.assertEqual(exporter.request("/")[0], 200)
        self.assertIn("quarvel_exporter_link_speed", names(exporter.metrics("/probe?target=big")))
        self.assert_failures_name_their_cluster(exporter)
        for message in exporter.messages("error"):
            if message.startswith("Error scraping for "):
                self.assertTrue(message.endswith("out of memory handling the reply")
                                or "out of memory" in message, message)


if __name__ == "__main__":
    unittest.main()
