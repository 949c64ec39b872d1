"""One memory budget for the replies of the whole process: scrapes of an API
whose small gzip replies expand to millions of records stay within it, the
calls it has no room for fail naming it, and another cluster probed at the
same time is answered in full."""

import concurrent.futures
import os
import unittest

import harness

PATHS = ["/cluster/monitor", "/cluster/lookup", "/cluster/count", "/broker/monitor",
         "/broker/count", "/broker/lookup", "/message/count", "/queue/count", "/link/lookup",
         "/link/count", "/resource/monitor", "/setting/read", "/license/getInfo"]

MIB = 1 << 20
BUDGET = 256 * MIB
# About 15 MB of records' text, 15 KB on the wire.
RECORDS = 5_000_000
BUDGET_TEXT = ("Parse body failure :reply bytes held and decoded over the process's memory "
               f"budget of {BUDGET} bytes")
# The other ways a hostile reply may fail: a reply's own limits, and the
# record replies, whose data is no list.
OTHER_FAILURES = ("Parse body failure :reply holds more than ",
                  "Parse body failure :reply decodes to more than ",
                  "Parse body failure :reply bodies of the calls in flight exceed ",
                  "Parse json failure :")


def series(text):
    return {key for key in harness.metric_lines(text)}


class MemoryBudget(harness.TestCase):
    def test_concurrent_amplified_scrapes_stay_within_the_budget(self):
        hostile_dir = os.path.join(self.workdir, "hostile")
        normal_dir = os.path.join(self.workdir, "normal")
        os.makedirs(hostile_dir)
        os.makedirs(normal_dir)
        hostile = harness.Sim(hostile_dir, *[a for path in PATHS
                                             for a in ("--fault", f"{path}=amplify:{RECORDS}")])
        self.addCleanup(hostile.stop)
        normal = harness.Sim(normal_dir, "--static")
        self.addCleanup(normal.stop)
        config = os.path.join(self.workdir, "clusters.yml")
        with open(config, "w") as f:
            f.write(f"clusters:\n  - name: normal\n    host: {normal.host}\n"
                    f"    port: {normal.port}\n    ca_file: {normal.ca_file}\n")
        exporter = self.exporter_for(hostile, "-config.file", config,
                                     "-scrape.memory-budget", "256MiB", level="error")
        full = series(exporter.metrics("/probe?target=normal"))
        self.assertIn("quarvel_exporter_up", full)

        with concurrent.futures.ThreadPoolExecutor(17) as pool:
            scrapes = [pool.submit(exporter.request, "/metrics") for _ in range(16)]
            probes = []
            # Probes of the normal cluster for as long as the scrapes run.
            while not all(s.done() for s in scrapes) or not probes:
                probes.append(pool.submit(exporter.request, "/probe?target=normal").result())
        self.assertEqual([s.result()[0] for s in scrapes], [200] * 16)
        for status, _, body in probes:
            self.assertEqual(status, 200)
            self.assertEqual(series(body.decode()), full)

        peak = harness.peak_rss_bytes(exporter.proc.pid)
        print(f"\npeak RSS, 16 amplified scrapes, budget 256 MiB: {peak / MIB:.0f} MiB, "
              f"{len(probes)} probes")
        # Sanitized builds keep freed memory in quarantine and add shadow
        # memory: their resident size says nothing of the budget.
        if not harness.under_sanitizer(exporter.proc.pid):
            self.assertLessEqual(peak, BUDGET + 64 * MIB)

        entries = exporter.log_entries()
        self.assertEqual([e["line"] for e in entries if e["target"] == "normal"], [])
        failures = [e["msg"] for e in entries
                    if e["level"] == "error" and not e["msg"].startswith("Error scraping for ")]
        self.assertIn(BUDGET_TEXT, failures)
        for message in failures:
            self.assertTrue(message == BUDGET_TEXT or message.startswith(OTHER_FAILURES), message)


if __name__ == "__main__":
    unittest.main()
