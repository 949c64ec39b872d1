"""A management API that answers with replies built to exhaust the exporter,
and an exporter short of memory or of log space: each scrape fails only what
it must, and the process goes on serving."""

import concurrent.futures
import os
import subprocess
import unittest

import harness

LIST_OPERATIONS = {
    "ClusterLookupData": "/cluster/lookup",
    "BrokerMonitorData": "/broker/monitor",
    "BrokerLookupData": "/broker/lookup",
    "MessageCountData": "/message/count",
    "LinkLookupData": "/link/lookup",
    "ResourceMonitorData": "/resource/monitor",
}

GIB = 1 << 30


def names(text):
    return {key.split("{", 1)[0] for key in harness.metric_lines(text)}


class HostileLists(harness.TestCase):
    def hostile_body(self, elements, msg="成功"):
        path = os.path.join(self.workdir, f"list-{elements}-{len(msg)}.json")
        if not os.path.exists(path):
            with open(path, "w") as f:
                f.write('{"status":0,"msg":"' + msg + '","data":[')
                f.write(",".join(["{}"] * elements))
                f.write("]}")
        return path

    def test_one_hostile_list_fails_only_its_operation(self):
        sim = self.start_sim("--fault", f"/broker/lookup=body:{self.hostile_body(1_000_001)}")
        exporter = self.exporter_for(sim, level="error")
        before = len(exporter.messages("error"))
        text = exporter.metrics()
        errors = exporter.messages("error")[before:]
        self.assertEqual(errors, [
            "Parse body failure :reply holds more than 1000000 list elements",
            "Error scraping for BrokerLookupData : reply holds more than 1000000 list elements",
        ])
        present = names(text)
        self.assertNotIn("quarvel_exporter_broker_lookup", present)
        for name in ("quarvel_exporter_cluster_state", "quarvel_exporter_broker_monitor",
                     "quarvel_exporter_link_speed", "quarvel_exporter_up"):
            self.assertIn(name, present)
        self.assertLess(harness.peak_rss_bytes(exporter.proc.pid), GIB)

    def test_every_list_hostile_at_once_stays_under_a_gibibyte(self):
        body = self.hostile_body(1_000_001)
        sim = self.start_sim(*[a for path in LIST_OPERATIONS.values()
                               for a in ("--fault", f"{path}=body:{body}")])
        exporter = self.exporter_for(sim, level="error")
        before = len(exporter.messages("error"))
        text = exporter.metrics()
        failed = {m.split(" : ")[0].removeprefix("Error scraping for ")
                  for m in exporter.messages("error")[before:]
                  if m.startswith("Error scraping for ")}
        self.assertEqual(failed, set(LIST_OPERATIONS))
        for m in exporter.messages("error")[before:]:
            if not m.startswith("Error scraping for "):
                self.assertTrue(m.startswith("Parse body failure :"), m)
        self.assertIn("quarvel_exporter_cluster_state", names(text))
        peak = harness.peak_rss_bytes(exporter.proc.pid)
        print(f"\npeak RSS, every list reply hostile: {peak / (1 << 20):.0f} MiB")
        self.assertLess(peak, GIB)

    def test_each_scrape_spends_a_budget_of_its_own(self):
        # Three lists each under a reply's limit, over a scrape's in all: the
        # reply decoded last of each scrape fails, in each of two scrapes at
        # once and in the scrape after them alike. Their msg is no success, so
        # the lists decode and count but send nothing.
        body = self.hostile_body(800_000, msg="busy")
        paths = ["/broker/monitor", "/message/count", "/resource/monitor"]
        sim = self.start_sim(*[a for path in paths for a in ("--fault", f"{path}=body:{body}")])
        exporter = self.exporter_for(sim, level="error")
        over = "the replies of one scrape hold more than 2000000 list elements in all"
        for at_once in (2, 1):
            before = len(exporter.messages("error"))
            with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
                statuses = list(pool.map(lambda _: exporter.request("/metrics", timeout=60)[0],
                                         range(at_once)))
            self.assertEqual(statuses, [200] * at_once)
            failures = [m for m in exporter.messages("error")[before:]
                        if m.startswith("Error scraping for ")]
            self.assertEqual(len(failures), at_once, failures)
            self.assertTrue(all(m.endswith(" : " + over) for m in failures), failures)

    def test_largest_real_cluster_still_decodes(self):
        sim = self.start_sim("--links", "100000", "--brokers", "1000", "--nodes", "1000")
        exporter = self.exporter_for(sim, level="error")
        text = exporter.metrics()
        self.assertEqual(exporter.messages("error"), [])
        lines = harness.metric_lines(text)
        self.assertEqual(sum(k.startswith("quarvel_exporter_link_speed{") for k in lines), 100000)
        self.assertEqual(sum(k.startswith("quarvel_exporter_broker_lookup{") for k in lines), 1000)


class OutOfMemory(harness.TestCase):
    def test_scrape_short_of_address_space_leaves_the_process_serving(self):
        sim = self.start_sim("--links", "20000")
        exporter = self.exporter_for(sim, level="error")
        pid = exporter.proc.pid
        if harness.under_sanitizer(pid):
            self.skipTest("address-space limits do not apply to sanitized builds")
        exporter.metrics()
        # Room for no more or a little more than what it holds now. The
        # memory and threads of the last scrape are kept for the next one, so
        # a scrape may fit in what is there; whatever it cannot get fails
        # that scrape or that call, never the process.
        for headroom in (0, 16 << 20, 96 << 20):
            with self.subTest(headroom=headroom):
                limit = harness.vm_size_bytes(pid) + headroom
                subprocess.run(["prlimit", f"--pid={pid}", f"--as={limit}:unlimited"], check=True)
                try:
                    status, _, _ = exporter.request("/metrics")
                    self.assertIn(status, (200, 500))
                    self.assertEqual(exporter.request("/")[0], 200)
                finally:
                    subprocess.run(["prlimit", f"--pid={pid}", "--as=unlimited:unlimited"], check=True)
                self.assertIsNone(exporter.proc.poll())
                self.assertIn("quarvel_exporter_link_speed", names(exporter.metrics()))
        for message in exporter.messages("error"):
            if message.startswith("Error scraping for "):
                continue
            self.assertTrue("thread" in message or "out of memory" in message
                            or "Out of memory" in message, message)


class FullLogDisk(harness.TestCase):
    def test_scrapes_answer_with_the_log_disk_full_and_stderr_unread(self):
        sim = self.start_sim()
        exporter = harness.SmallLogDiskExporter(
            self.workdir, ["-host", sim.host, "-port", sim.port, "-logLevel", "debug"],
            size=64 << 10, env={"SSL_CERT_FILE": sim.ca_file})
        self.addCleanup(exporter.stop)
        filler = os.path.join(exporter.varlog, "filler")
        with open(filler, "wb") as f:
            with self.assertRaises(OSError):
                f.write(b"x" * (64 << 10))
                f.flush()
        # Far more failure reports than the unread standard-error pipe holds.
        for _ in range(120):
            status, _, _ = exporter.request("/metrics", timeout=30)
            self.assertEqual(status, 200)
        # Space again: the next lines start on lines of their own.
        os.remove(filler)
        exporter.metrics()
        text = exporter.log_text()
        self.assertTrue(text.endswith("\n"))
        lines = text.splitlines()
        bad = [line for line in lines if not harness.LOG_LINE.match(line)]
        self.assertLessEqual(len(bad), 1, bad)
        self.assertTrue(any(harness.LOG_LINE.match(line) for line in lines[-5:]))


if __name__ == "__main__":
    unittest.main()
