"""A real Prometheus server scrapes the exporter, in the text format and, with
native histograms on, in the protobuf format it then asks for first."""

import json
import os
import subprocess
import time
import unittest
import urllib.parse
import urllib.request

import harness

PROMETHEUS = "/usr/bin/prometheus"


class PrometheusScrape(harness.TestCase):
    def setUp(self):
        super().setUp()
        if not os.path.exists(PROMETHEUS):
            self.skipTest("prometheus is not installed")

    def scrape_with(self, *features):
        sim = self.start_sim("--static")
        exporter = self.exporter_for(sim, level="error")
        folder = os.path.join(self.workdir, "prom-" + "-".join(features or ["text"]))
        os.makedirs(folder)
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: quarvel\n    static_configs:\n"
                    f"      - targets: ['127.0.0.1:{exporter.port}']\n")
        port = harness.free_port()
        args = [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={folder}/data",
                f"--web.listen-address=127.0.0.1:{port}"]
        args += [f"--enable-feature={feature}" for feature in features]
        prom = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(prom.wait)
        self.addCleanup(prom.terminate)

        def api(path, **query):
            url = f"http://127.0.0.1:{port}{path}"
            if query:
                url += "?" + urllib.parse.urlencode(query)
            with urllib.request.urlopen(url, timeout=5) as reply:
                return json.load(reply)["data"]

        deadline = time.monotonic() + 60
        health, value = None, None
        while time.monotonic() < deadline:
            try:
                targets = api("/api/v1/targets")["activeTargets"]
                health = targets[0]["health"] if targets else None
                result = api("/api/v1/query", query="quarvel_exporter_up")["result"]
                value = result[0]["value"][1] if result else None
            except OSError:
                pass
            if health == "up" and value == "1":
                break
            time.sleep(0.5)
        self.assertEqual((health, value), ("up", "1"))

    def test_text_format(self):
        self.scrape_with()

    def test_protobuf_format(self):
        self.scrape_with("native-histograms")


if __name__ == "__main__":
    unittest.main()
