"""One exporter serving several clusters of a cluster file on its probe path:
each probe answers for its own cluster with that cluster's settings, exactly as
the metrics path answers for one, and nothing of a request chooses where a
token goes."""

import concurrent.futures
import os
import signal
import time
import unittest

import harness

BROKERS = {"one": 2, "two": 4, "three": 6}


def broker_count(text):
    return sum(key.startswith("quarvel_exporter_broker_lookup{")
               for key in harness.metric_lines(text))


class Probes(harness.TestCase):
    def setUp(self):
        super().setUp()
        self.sims = {}
        for name, brokers in BROKERS.items():
            # Each simulated cluster writes its own CA beside it.
            folder = os.path.join(self.workdir, "sim-" + name)
            os.makedirs(folder)
            sim = harness.Sim(folder, "--static", "--brokers", str(brokers),
                              "--token", f"token-{name}")
            self.addCleanup(sim.stop)
            self.sims[name] = sim
        self.config = os.path.join(self.workdir, "clusters.yml")
        self.write_config(BROKERS)

    def write_config(self, names, broken=False):
        lines = ["clusters:"]
        for name in names:
            sim = self.sims[name]
            token = os.path.join(self.workdir, f"{name}.token")
            with open(token, "w") as f:
                f.write(f"token-{name}\n")
            lines += [f"  - name: {name}", f"    host: {sim.host}", f"    port: {sim.port}",
                      f"    ca_file: {sim.ca_file}", f"    bearer_token_file: {name}.token"]
        if broken:
            lines.append("  - name: [unclosed")
        text = "\n".join(lines) + "\n"
        # A new file under the name in one step, as an editor or a deploy would.
        scratch = self.config + ".new"
        with open(scratch, "w") as f:
            f.write(text)
        os.replace(scratch, self.config)

    def start(self, *extra):
        return self.start_exporter(["-config.file", self.config, "-logLevel", "info", *extra])

    def probe(self, exporter, query, headers=None):
        return exporter.request("/probe" + query, headers=headers)

    def calls(self):
        return {name: len(sim.requests()) for name, sim in self.sims.items()}

    def wait_for(self, condition, what, deadline_s=20.0):
        deadline = time.monotonic() + deadline_s
        while not condition():
            self.assertLess(time.monotonic(), deadline, f"waiting for {what}")
            time.sleep(0.05)

    def complaints(self, exporter):
        return [m for m in exporter.messages("error") if m.startswith("cluster file ")]

    def test_each_probe_answers_for_its_own_cluster_with_its_own_token(self):
        exporter = self.start()
        for sim in self.sims.values():
            sim.clear_requests()
        for name, brokers in BROKERS.items():
            status, headers, body = self.probe(exporter, f"?target={name}")
            self.assertEqual(status, 200, body[:300])
            text = body.decode()
            self.assertEqual(broker_count(text), brokers, name)
            self.assertIn("quarvel_exporter_up 1", text)
        for name, sim in self.sims.items():
            seen = sim.requests()
            self.assertEqual(len(seen), 13, name)
            tokens = {value for r in seen for key, value in r["headers"]
                      if key.lower() == "authorization"}
            self.assertEqual(tokens, {f"Bearer token-{name}"}, name)
        # Lines of a probe name their cluster; none of them is a metrics scrape's.
        starts = [e["line"] for e in exporter.log_entries()
                  if e["msg"].startswith("start call scrapeFnc:")]
        self.assertEqual(len(starts), 39)
        for name in BROKERS:
            self.assertEqual(sum(f" target={name} " in line for line in starts), 13)

    def test_a_probe_is_answered_as_the_metrics_path_answers_for_that_cluster(self):
        sim = self.sims["two"]
        self.write_config(["two"])
        exporter = self.start_exporter(
            ["-config.file", self.config, "-host", sim.host, "-port", sim.port,
             "-bearer-token", "token-two", "-scrape.operation-metrics"],
            env={"SSL_CERT_FILE": sim.ca_file})
        for headers in [{"Accept": "text/plain;version=0.0.4"},
                        {"Accept": "application/openmetrics-text;version=1.0.0",
                         "Accept-Encoding": "gzip"}]:
            _, probed_headers, probed = exporter.request("/probe?target=two", headers=headers)
            _, scraped_headers, scraped = exporter.request("/metrics", headers=headers)
            # The operation durations differ from scrape to scrape; all else is the same.
            if "content-encoding" not in probed_headers:
                def steady(text):
                    return [line for line in text.decode().splitlines()
                            if "duration_seconds{" not in line]
                self.assertEqual(steady(probed), steady(scraped))
            self.assertEqual(probed_headers.get("content-type"),
                             scraped_headers.get("content-type"))
            self.assertEqual(probed_headers.get("content-encoding"),
                             scraped_headers.get("content-encoding"))

    def test_missing_or_unknown_target_is_refused_without_a_call(self):
        exporter = self.start()
        for sim in self.sims.values():
            sim.clear_requests()
        for query in ["", "?target=", "?target=nine", "?other=one", "?target=ONE"]:
            status, headers, body = self.probe(exporter, query)
            self.assertEqual(status, 400, query)
            self.assertTrue(body.endswith(b"\n") and body.count(b"\n") == 1, body)
        # No request parameter can change where a call goes or what it carries.
        status, _, body = self.probe(exporter, "?target=one&host=127.0.0.1&port=1&token=x")
        self.assertEqual(status, 200)
        self.assertEqual(self.calls(), {"one": 13, "two": 0, "three": 0})

    def test_a_hanging_cluster_holds_up_only_its_own_probe(self):
        exporter = self.start()
        self.sims["two"].fault("/cluster/monitor=hang")
        headers = {"X-Prometheus-Scrape-Timeout-Seconds": "4"}
        start = time.monotonic()
        status, _, _ = self.probe(exporter, "?target=two", headers)
        slow = time.monotonic() - start
        self.assertEqual(status, 200)
        self.assertGreater(slow, 3.0)
        def monitor_calls():
            return sum(r["path"] == "/cluster/monitor" for r in self.sims["two"].requests())
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            hanging = pool.submit(self.probe, exporter, "?target=two", headers)
            self.wait_for(lambda: monitor_calls() == 2, "the second probe's hanging call")
            start = time.monotonic()
            quick = [pool.submit(self.probe, exporter, f"?target={n}") for n in ("one", "three")]
            for future in quick:
                self.assertEqual(future.result()[0], 200)
            self.assertLess(time.monotonic() - start, 3.0)
            self.assertEqual(hanging.result()[0], 200)

    def test_the_cluster_file_is_read_again_when_it_changes(self):
        exporter = self.start()
        self.write_config(["one", "two"])
        self.wait_for(lambda: self.probe(exporter, "?target=three")[0] == 400, "three to go")
        self.assertEqual(self.probe(exporter, "?target=two")[0], 200)
        # A broken version keeps the clusters read before, and says so once:
        # not again at the looks before the next good version is read.
        self.write_config(["one"], broken=True)
        self.wait_for(lambda: self.complaints(exporter), "the complaint")
        self.assertEqual(self.probe(exporter, "?target=two")[0], 200)
        self.write_config(["one", "three"])
        self.wait_for(lambda: self.probe(exporter, "?target=two")[0] == 400, "two to go")
        self.assertEqual(self.probe(exporter, "?target=three")[0], 200)
        self.assertEqual(len(self.complaints(exporter)), 1, self.complaints(exporter))

    def test_sighup_reads_the_cluster_file_at_once(self):
        exporter = self.start()
        self.write_config(["one"])
        exporter.signal(signal.SIGHUP)
        read = f"SIGHUP: cluster file read from {self.config}"
        self.wait_for(lambda: read in exporter.messages("info"), "the SIGHUP read")
        self.assertEqual(self.probe(exporter, "?target=two")[0], 400)
        self.assertEqual(self.probe(exporter, "?target=one")[0], 200)

    def test_kubernetes_style_updates_take_effect(self):
        """A mounted ConfigMap or Secret is a directory whose files are links
        through "..data" to a dated directory; an update writes a new dated
        directory and replaces the "..data" link in one step."""
        sim = self.sims["one"]

        def mount(name, files):
            folder = os.path.join(self.workdir, name)
            dated = os.path.join(folder, f"..{time.monotonic_ns()}")
            os.makedirs(dated)
            for file, text in files.items():
                with open(os.path.join(dated, file), "w") as f:
                    f.write(text)
                link = os.path.join(folder, file)
                if not os.path.lexists(link):
                    os.symlink(os.path.join("..data", file), link)
            scratch = os.path.join(folder, "..data_tmp")
            os.symlink(os.path.basename(dated), scratch)
            os.replace(scratch, os.path.join(folder, "..data"))
            return folder

        def cluster_file(name):
            return {"clusters.yml": "\n".join([
                "clusters:", f"  - name: {name}", f"    host: {sim.host}", f"    port: {sim.port}",
                f"    ca_file: {sim.ca_file}",
                f"    bearer_token_file: {self.workdir}/secret/token", ""])}

        mount("secret", {"token": "token-one\n"})
        config = os.path.join(mount("config", cluster_file("one")), "clusters.yml")
        exporter = self.start_exporter(["-config.file", config, "-logLevel", "info"])

        def tokens_sent():
            sim.clear_requests()
            self.assertEqual(self.probe(exporter, "?target=one")[0], 200)
            return {value for r in sim.requests() for key, value in r["headers"]
                    if key.lower() == "authorization"}
        self.assertEqual(tokens_sent(), {"Bearer token-one"})
        # The token rotated; the cluster file stays as it was.
        mount("secret", {"token": "token-next\n"})
        self.wait_for(lambda: tokens_sent() == {"Bearer token-next"}, "the rotated token")
        # The cluster file updated.
        mount("config", cluster_file("uno"))
        self.wait_for(lambda: self.probe(exporter, "?target=one")[0] == 400, "the new file")
        self.assertEqual(self.probe(exporter, "?target=uno")[0], 200)
        self.assertEqual(self.complaints(exporter), [])

    def test_a_bad_cluster_file_ends_start_up(self):
        cases = [("1", "    colour: red\n", 'unknown key "clusters[0].colour"'),
                 ("99999", "", 'clusters[0].port: "99999" is not a port number from 1 to 65535'),
                 ("0", "", 'clusters[0].port: "0" is not a port number from 1 to 65535')]
        for port, extra, reason in cases:
            with self.subTest(reason):
                with open(self.config, "w") as f:
                    f.write(f"clusters:\n  - name: one\n    host: h\n    port: {port}\n{extra}")
                exporter = self.start_exporter(["-config.file", self.config], wait=False,
                                               subdir=f"bad-{port}")
                out, err = exporter.finish(timeout=30)
                self.assertEqual(exporter.proc.returncode, 1)
                line = f"cluster file {self.config}: {reason}"
                self.assertIn(f"quarvel_exporter: {line}\n", err)
                self.assertEqual(exporter.messages("fatal"), [line])

    def test_a_cluster_file_alone_makes_no_call_at_start_up(self):
        for sim in self.sims.values():
            sim.clear_requests()
        exporter = self.start()
        self.assertNotIn("host or port is needed", exporter.messages())
        self.assertEqual(self.calls(), {"one": 0, "two": 0, "three": 0})
        status, _, body = exporter.request("/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(body, b"")
        self.assertIn(b"<p>Probes: /probe?target=<i>name</i>, a cluster of the cluster file</p>",
                      exporter.request("/")[2])


if __name__ == "__main__":
    unittest.main()
