"""Per-operation health with -scrape.operation-metrics: the outcome and the
duration of each of the thirteen operations, and the build's identity."""

import re
import unittest

import harness

SUCCESS = "quarvel_exporter_scrape_operation_success"
DURATION = "quarvel_exporter_scrape_operation_duration_seconds"
BUILD_INFO = "quarvel_exporter_build_info"

OPERATIONS = [
    "ClusterRelated", "ClusterLookupData", "ClusterCountData", "BrokerMonitorData",
    "BrokerCountData", "BrokerLookupData", "MessageCountData", "QueueCountData",
    "LinkLookupData", "LinkCountData", "ResourceMonitorData", "SettingReadData",
    "LicenseGetInfoData",
]

HELP = {
    SUCCESS: "# HELP quarvel_exporter_scrape_operation_success Gauge metric with "
             "scrape_operation_success (1 when the operation's reply decoded and carried the "
             "success text)",
    DURATION: "# HELP quarvel_exporter_scrape_operation_duration_seconds Gauge metric with "
              "scrape_operation_duration_seconds (seconds from the start of the scrape's calls "
              "until the operation's reply was handled or its failure was known)",
    BUILD_INFO: "# HELP quarvel_exporter_build_info Gauge metric with build_info (always 1, "
                "labelled with the build's version and revision)",
}

SAMPLE = re.compile(r'^(?P<name>[a-z_]+)\{(?P<label>[a-z]+)="(?P<value>[^"]*)"\} (?P<number>\S+)$')


def by_operation(text, family):
    out = {}
    for line in text.splitlines():
        m = SAMPLE.match(line)
        if m and m["name"] == family:
            assert m["label"] == "operation", line
            out[m["value"]] = float(m["number"])
    return out


class OperationMetrics(harness.TestCase):
    def build_revision(self):
        """The revision the build reports for itself on -version."""
        exporter = self.start_exporter(["-version"], wait=False, subdir="version")
        out, _ = exporter.finish(timeout=20)
        m = re.search(r"\(revision (\S+), built with ", out)
        self.assertIsNotNone(m, out)
        return m[1]

    def test_each_operation_reports_its_outcome(self):
        sim = self.start_sim("--static", "--fault", "/cluster/count=msg:busy",
                             "--fault", "/link/lookup=close")
        exporter = self.exporter_for(sim, "-scrape.operation-metrics", level="error")
        text = exporter.metrics()

        expected = {op: 1.0 for op in OPERATIONS}
        expected.update(ClusterCountData=0.0, LinkLookupData=0.0)
        self.assertEqual(by_operation(text, SUCCESS), expected)

        durations = by_operation(text, DURATION)
        self.assertEqual(sorted(durations), sorted(OPERATIONS))
        for operation, seconds in durations.items():
            self.assertGreaterEqual(seconds, 0, operation)

        revision = self.build_revision()
        self.assertRegex(revision, r"^[0-9a-z.+-]+$")
        build_info = [line for line in text.splitlines() if line.startswith(BUILD_INFO)]
        # The exposition writes label pairs in the byte order of their names.
        self.assertEqual(build_info,
                         [f'{BUILD_INFO}{{revision="{revision}",version="1.0.0.dev"}} 1'])

        for family, help_line in HELP.items():
            self.assertIn(help_line + "\n# TYPE " + family + " gauge\n", text)
        # The rest of the scrape goes on: up still counts the successes.
        self.assertIn("\nquarvel_exporter_up 1\n", text)

    def test_without_the_option_none_of_the_families(self):
        sim = self.start_sim("--static", "--fault", "/cluster/count=msg:busy")
        exporter = self.exporter_for(sim, level="error")
        text = exporter.metrics()
        self.assertIn("quarvel_exporter_up 1", text)
        for family in (SUCCESS, DURATION, BUILD_INFO):
            self.assertNotIn(family, text)


if __name__ == "__main__":
    unittest.main()
