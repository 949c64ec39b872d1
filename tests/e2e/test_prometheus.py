"""A real Prometheus server scrapes the exporter, in the text format and, with
native histograms on, in the protobuf format it then asks for first."""

import contextlib
import json
import os
import subprocess
import time
import unittest
import urllib.parse
import urllib.request

import harness
import web_files

PROMETHEUS = "/usr/bin/prometheus"
DEPLOY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy")


class PrometheusScrape(harness.TestCase):
    def setUp(self):
        super().setUp()
        if not os.path.exists(PROMETHEUS):
            self.skipTest("prometheus is not installed")

    def start_prometheus(self, exporter, name, features=(), extra_config="", scrape_config="",
                         config_text=None):
        """A Prometheus server scraping the exporter every second; returns a
        function that calls its HTTP API and hands back the reply's data."""
        folder = os.path.join(self.workdir, "prom-" + name)
        os.makedirs(folder)
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write(config_text or
                    "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
                    + extra_config +
                    "scrape_configs:\n  - job_name: quarvel\n" + scrape_config +
                    "    static_configs:\n"
                    f"      - targets: ['127.0.0.1:{exporter.port}']\n")
        # A free port can be taken by another process before Prometheus binds
        # it, and whatever answers there would then be asked instead: the API
        # is used only once this Prometheus holds the port, else on another.
        for _ in range(5):
            port = harness.free_port()
            args = [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={folder}/data",
                    f"--web.listen-address=127.0.0.1:{port}"]
            args += [f"--enable-feature={feature}" for feature in features]
            prom = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(prom.wait)
            self.addCleanup(prom.terminate)
            deadline = time.monotonic() + 30
            while prom.poll() is None and not harness.holds_listener(prom.pid, port) \
                    and time.monotonic() < deadline:
                time.sleep(0.05)
            if harness.holds_listener(prom.pid, port):
                break
            prom.terminate()
        else:
            self.fail("Prometheus did not listen")

        def api(path, **query):
            url = f"http://127.0.0.1:{port}{path}"
            if query:
                url += "?" + urllib.parse.urlencode(query)
            with urllib.request.urlopen(url, timeout=5) as reply:
                return json.load(reply)["data"]

        return api

    def scrape_with(self, *features, web_config=None, answers=None, scrape_config=""):
        name = "-".join(features or ["text"])
        # Up is 1 only when the exporter reached the cluster.
        sim = self.start_sim("--static")
        if web_config:
            exporter = self.exporter_for(sim, "-web.config.file", web_config, level="error",
                                         answers=answers)
        else:
            exporter = self.exporter_for(sim, level="error")
        api = self.start_prometheus(exporter, name, features, scrape_config=scrape_config)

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
        # The exporter's own last words say why no operation succeeded.
        self.assertEqual((health, value), ("up", "1"), exporter.messages("error")[-4:])

    def test_probes_through_the_shipped_scrape_configuration(self):
        """Three clusters of one cluster file, scraped with
        deploy/prometheus-probe.yml: up 1 for each, the cluster name as instance."""
        names = ["east", "north", "west"]
        lines = ["clusters:"]
        for name in names:
            folder = os.path.join(self.workdir, "sim-" + name)
            os.makedirs(folder)
            sim = harness.Sim(folder, "--static")
            self.addCleanup(sim.stop)
            lines += [f"  - name: {name}", f"    host: {sim.host}", f"    port: {sim.port}",
                      f"    ca_file: {sim.ca_file}"]
        clusters = os.path.join(self.workdir, "clusters.yml")
        with open(clusters, "w") as f:
            f.write("\n".join(lines) + "\n")
        exporter = self.start_exporter(["-config.file", clusters])
        with open(os.path.join(DEPLOY, "prometheus-probe.yml")) as f:
            shipped = f.read()
        for old, new in [("['east', 'west']", repr(names)),
                         ("quarvel-exporter.example.net:9601", f"127.0.0.1:{exporter.port}"),
                         ("scrape_interval: 30s", "scrape_interval: 1s"),
                         ("scrape_timeout: 10s", "scrape_timeout: 1s")]:
            self.assertIn(old, shipped)
            shipped = shipped.replace(old, new)
        api = self.start_prometheus(exporter, "probe", config_text=shipped)
        deadline = time.monotonic() + 60
        seen = {}
        while time.monotonic() < deadline:
            with contextlib.suppress(OSError):
                result = api("/api/v1/query", query="quarvel_exporter_up")["result"]
                seen = {r["metric"].get("instance"): r["value"][1] for r in result}
                up = {r["metric"].get("instance"): r["value"][1]
                      for r in api("/api/v1/query", query='up{job="quarvel-probe"}')["result"]}
                if seen == {n: "1" for n in names} and up == {n: "1" for n in names}:
                    break
            time.sleep(0.5)
        self.assertEqual(seen, {n: "1" for n in names}, exporter.messages("error")[-4:])

    def test_text_format(self):
        self.scrape_with()

    def test_protobuf_format(self):
        self.scrape_with("native-histograms")

    def test_large_reply_in_several_gzip_members(self):
        """Over 2 MiB of text goes out as several gzip members; Prometheus
        reads them as one body."""
        sim = self.start_sim("--static", "--links", "20000")
        exporter = self.exporter_for(sim, level="error")
        api = self.start_prometheus(exporter, "large")
        deadline = time.monotonic() + 60
        count = None
        while time.monotonic() < deadline:
            with contextlib.suppress(OSError):
                result = api("/api/v1/query", query="count(quarvel_exporter_link_speed)")["result"]
                count = result[0]["value"][1] if result else None
            if count is not None:
                break
            time.sleep(0.5)
        self.assertEqual(count, "20000")

    def test_https_with_basic_auth(self):
        pki = os.path.join(self.workdir, "pki")
        os.makedirs(pki)
        ca = web_files.make_authority(pki)
        web_files.issue(pki, "server", "exporter")
        web_config = web_files.write(
            os.path.join(pki, "web.yml"),
            "tls_server_config: {cert_file: server.crt, key_file: server.key}\n"
            f"basic_auth_users: {{prometheus: '{web_files.bcrypt('scrape-secret')}'}}\n")
        context = web_files.client_context(ca)
        credentials = web_files.basic("prometheus", "scrape-secret")

        def answers(port):
            with contextlib.suppress(OSError):
                return web_files.https_request(port, "/", context, credentials, timeout=2)[0] == 200
            return False

        self.scrape_with(web_config=web_config, answers=answers, scrape_config=(
            "    scheme: https\n"
            f"    tls_config: {{ca_file: '{ca}'}}\n"
            "    basic_auth: {username: prometheus, password: scrape-secret}\n"))

    def test_dashboard_and_alert_rules_against_the_simulator(self):
        """Every query of the shipped dashboard returns data for the simulated
        cluster, and the shipped alert rules load and evaluate without error."""
        with open(os.path.join(DEPLOY, "dashboard.json")) as f:
            dashboard = json.load(f)
        sim = self.start_sim()
        exporter = self.exporter_for(sim, level="error")
        api = self.start_prometheus(
            exporter, "dashboard",
            extra_config=f"rule_files: ['{os.path.join(DEPLOY, 'alerts.yml')}']\n")

        def query(expr):
            # The dashboard's exporter variable, with every exporter chosen.
            return api("/api/v1/query", query=expr.replace("$instance", ".+"))["result"]

        def rules():
            return [rule for group in api("/api/v1/rules")["groups"] for rule in group["rules"]]

        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with contextlib.suppress(OSError):
                if query("quarvel_exporter_license_type_info") and query("quarvel_exporter_link_speed") \
                        and rules() and all(rule["health"] != "unknown" for rule in rules()):
                    break
            time.sleep(0.5)

        variable = [v for v in dashboard["templating"]["list"] if v["name"] == "instance"][0]
        self.assertEqual(variable["query"]["query"], "label_values(quarvel_exporter_up, instance)")
        self.assertEqual(api("/api/v1/label/instance/values", **{"match[]": "quarvel_exporter_up"}),
                         [f"127.0.0.1:{exporter.port}"])

        panels = [p for p in dashboard["panels"] if p["type"] != "row"]
        self.assertTrue(panels)
        for panel in panels:
            self.assertTrue(panel["targets"], panel["title"])
            for target in panel["targets"]:
                with self.subTest(panel=panel["title"], expr=target["expr"]):
                    self.assertTrue(query(target["expr"]), "no data")

        evaluated = rules()
        self.assertEqual(len(evaluated), 6)
        for rule in evaluated:
            with self.subTest(rule=rule["name"]):
                self.assertEqual(rule["health"], "ok", rule.get("lastError"))


if __name__ == "__main__":
    unittest.main()
