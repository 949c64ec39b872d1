"""The exporter against quarvel-sim: what the management API receives, TLS,
the bearer token, and what each kind of misbehaving reply does."""

import datetime
import os
import signal
import unittest

import harness
import web_files

OPERATIONS = {
    "ClusterRelated": ("/cluster/monitor", ""),
    "ClusterLookupData": ("/cluster/lookup", ""),
    "ClusterCountData": ("/cluster/count", ""),
    "BrokerMonitorData": ("/broker/monitor", '{"brokerName":[]}'),
    "BrokerCountData": ("/broker/count", ""),
    "BrokerLookupData": ("/broker/lookup", '{"brokerName":[]}'),
    "MessageCountData": ("/message/count", '{"brokerName":[]}'),
    "QueueCountData": ("/queue/count", ""),
    "LinkLookupData": ("/link/lookup", '{"queueName":[]}'),
    "LinkCountData": ("/link/count", ""),
    "ResourceMonitorData": ("/resource/monitor", '{"queueName":[]}'),
    "SettingReadData": ("/setting/read", '{"type":1}'),
    "LicenseGetInfoData": ("/license/getInfo", ""),
}


def names(text):
    return {key.split("{", 1)[0] for key in harness.metric_lines(text)}


def header(request, name):
    values = [v for k, v in request["headers"] if k.lower() == name.lower()] \
        if isinstance(request["headers"], list) else \
        [v for k, v in request["headers"].items() if k.lower() == name.lower()]
    return values


class RequestsAsReceived(harness.TestCase):
    def scrape_requests(self, *extra):
        sim = self.start_sim()
        exporter = self.exporter_for(sim, *extra)
        sim.clear_requests()
        exporter.metrics()
        with open(f"/proc/{exporter.proc.pid}/cmdline", "rb") as f:
            self.cmdline = f.read()
        return sim.requests()

    def test_method_body_and_headers(self):
        received = {r["path"]: r for r in self.scrape_requests()}
        for key, (path, body) in OPERATIONS.items():
            with self.subTest(key=key):
                request = received[path]
                self.assertEqual(request["method"], "POST")
                self.assertEqual(request["body"], body)
                self.assertEqual(header(request, "Content-Length"), [str(len(body))])
                self.assertEqual(header(request, "Content-Type"), [])
                self.assertEqual(header(request, "Accept"), [])
                self.assertEqual(header(request, "Authorization"), [])
        self.assertEqual(len(received), 13)

    def test_bearer_token(self):
        for args in (["-bearer-token", "s3cret"], ["--bearer-token=s3cret"]):
            with self.subTest(args=args):
                for request in self.scrape_requests(*args):
                    self.assertEqual(header(request, "Authorization"), ["Bearer s3cret"])
                # The secret is not left readable in the process's arguments.
                self.assertNotIn(b"s3cret", self.cmdline)
                self.assertIn(b"bearer-token", self.cmdline)


class LogLevels(harness.TestCase):
    def test_lines_of_one_scrape_per_level(self):
        sim = self.start_sim()
        for level in ("error", "info", "debug"):
            with self.subTest(level=level):
                exporter = self.start_exporter(
                    ["-host", sim.host, "-port", sim.port, "-logLevel", level],
                    env={"SSL_CERT_FILE": sim.ca_file}, subdir=level)
                before = len(exporter.log_entries())
                exporter.metrics()
                entries = exporter.log_entries()[before:]
                info = sorted(e["msg"] for e in entries if e["level"] == "info")
                debug = sorted(e["msg"] for e in entries if e["level"] == "debug")
                want_info = sorted(["collecting data"] +
                                   [f"start call scrapeFnc: {key}" for key in OPERATIONS])
                want_debug = sorted(f"{path} success" for path, _ in OPERATIONS.values())
                self.assertEqual(info, want_info if level != "error" else [])
                self.assertEqual(debug, want_debug if level == "debug" else [])
                self.assertEqual([e for e in entries if e["level"] == "error"], [])
                for e in entries:
                    self.assertTrue(e["file"].startswith("quarvel_exporter/src/"), e["line"])
                exporter.stop()


class Tls(harness.TestCase):
    def test_verification(self):
        sim = self.start_sim()
        cases = [
            ("trusted", {"SSL_CERT_FILE": sim.ca_file}, [], True),
            ("untrusted", {"SSL_CERT_FILE": "/dev/null"}, [], False),
            ("skip-verify", {"SSL_CERT_FILE": "/dev/null"}, ["-tls-skip-verify"], True),
        ]
        for name, env, extra, works in cases:
            with self.subTest(name):
                args = ["-host", sim.host, "-port", sim.port, *extra]
                exporter = self.start_exporter(args, env=env, subdir=name)
                text = exporter.metrics()
                self.assertEqual("quarvel_exporter_cluster_state" in names(text), works)
                connect_failures = [m for m in exporter.messages("error")
                                    if m.startswith("connect fail:")]
                self.assertEqual(bool(connect_failures), not works)
                exporter.stop()


class Faults(harness.TestCase):
    def test_each_fault_kind(self):
        html = os.path.join(self.workdir, "page.html")
        with open(html, "w") as f:
            f.write("<html><body>502 Bad Gateway</body></html>")
        deep = os.path.join(self.workdir, "deep.json")
        with open(deep, "w") as f:
            # Nested almost as deep as the decoder allows, in a key nobody reads.
            f.write('{"msg":"\u6210\u529f","data":{"state":2},"x":' + "[" * 9990 + "]" * 9990 + "}")
        sim = self.start_sim()
        exporter = self.exporter_for(sim)
        baseline = names(exporter.metrics())
        # (fault, metric of the faulty operation present afterwards, error prefix)
        cases = [
            ("/cluster/monitor=msg:busy", "quarvel_exporter_cluster_state", False, None),
            ("/cluster/monitor=status:500", "quarvel_exporter_cluster_state", True, None),
            (f"/cluster/monitor=body:{html}", "quarvel_exporter_cluster_state", False,
             "Parse json failure :"),
            (f"/cluster/monitor=body:{deep}", "quarvel_exporter_cluster_state", True, None),
            ("/cluster/monitor=delay:300", "quarvel_exporter_cluster_state", True, None),
            ("/cluster/monitor=close", "quarvel_exporter_cluster_state", False,
             "Parse body failure :"),
            ("/cluster/monitor=gzip", "quarvel_exporter_cluster_state", True, None),
            ("/cluster/monitor=redirect307", "quarvel_exporter_cluster_state", True, None),
            ("/cluster/monitor=redirect301", "quarvel_exporter_cluster_state", True, None),
            ("/cluster/monitor=hang", "quarvel_exporter_cluster_state", False, "connect fail:"),
        ]
        for fault, metric, present, error in cases:
            with self.subTest(fault=fault):
                sim.clear_faults()
                sim.fault(fault)
                sim.clear_requests()
                before = len(exporter.log_entries())
                status, _, body = exporter.request(
                    "/metrics", headers={"X-Prometheus-Scrape-Timeout-Seconds": "2"})
                self.assertEqual(status, 200)
                got = names(body.decode())
                self.assertEqual(metric in got, present)
                self.assertEqual(baseline - got - ({metric} if not present else set()), set())
                errors = [e["msg"] for e in exporter.log_entries()[before:]
                          if e["level"] == "error"]
                if "redirect" in fault:
                    # A 301 turns the POST into a GET without a body; a 307 keeps both.
                    followed = [r for r in sim.requests() if r["path"] == "/r/cluster/monitor"]
                    self.assertEqual([r["method"] for r in followed],
                                     ["GET" if fault.endswith("301") else "POST"])
                if error is None:
                    self.assertEqual(errors, [])
                else:
                    self.assertEqual(len(errors), 2, errors)
                    self.assertTrue(errors[0].startswith(error), errors)
                    self.assertTrue(errors[1].startswith("Error scraping for ClusterRelated : "))
        sim.clear_faults()

    def test_duplicate_elements_fail_the_whole_reply_once(self):
        sim = self.start_sim()
        exporter = self.exporter_for(sim)
        sim.fault("/broker/monitor=duplicate")
        status, headers, body = exporter.request("/metrics")
        self.assertEqual(status, 500)
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        self.assertTrue(body.startswith(b"An error has occurred while serving metrics:\n\n"))
        self.assertIn(b'collected metric "quarvel_exporter_broker_monitor"', body)
        sim.clear_faults()
        self.assertIn("quarvel_exporter_broker_monitor", names(exporter.metrics()))


class RefusedReplies(harness.TestCase):
    """A reply counts by its msg; the HTTP status only adds to a msg that is
    not the success text."""

    def test_wrong_token_fails_every_operation(self):
        sim = self.start_sim("--static", "--token", "right")
        exporter = self.exporter_for(sim, "-bearer-token", "wrong", level="error")
        before = len(exporter.log_entries())  # the registration scrape's lines
        lines = harness.metric_lines(exporter.metrics())
        self.assertEqual(lines, {"quarvel_exporter_alive_up": "0", "quarvel_exporter_up": "0"})
        errors = sorted(e["msg"] for e in exporter.log_entries()[before:])
        self.assertEqual(errors, sorted(
            f'Error scraping for {key} : {path}: HTTP 401 Unauthorized, '
            f'msg "unauthorized: wrong bearer token"' for key, (path, _) in OPERATIONS.items()))
        self.assertEqual(before, 13)

    def test_server_error_status_with_the_success_text_is_a_success(self):
        sim = self.start_sim("--static")
        exporter = self.exporter_for(sim, level="error")
        baseline = harness.metric_lines(exporter.metrics())
        for path, _ in OPERATIONS.values():
            sim.fault(f"{path}=status:500")
        before = len(exporter.log_entries())
        self.assertEqual(harness.metric_lines(exporter.metrics()), baseline)
        self.assertEqual(baseline["quarvel_exporter_up"], "1")
        self.assertEqual(exporter.log_entries()[before:], [])

    def test_other_msg_with_a_success_status_stays_silent(self):
        sim = self.start_sim("--static")
        exporter = self.exporter_for(sim, level="error")
        for path, _ in OPERATIONS.values():
            sim.fault(f"{path}=msg:busy")
        before = len(exporter.log_entries())
        lines = harness.metric_lines(exporter.metrics())
        # Nothing carried the success text, so nothing succeeded; yet no call failed.
        self.assertEqual(lines["quarvel_exporter_up"], "0")
        self.assertEqual(exporter.log_entries()[before:], [])


class Unreachable(harness.TestCase):
    def test_refused_connections(self):
        port = harness.refused_port(self)
        exporter = self.start_exporter(["-host", "127.0.0.1", "-port", str(port)])
        before = len(exporter.log_entries())  # the registration scrape's lines
        self.assertEqual(before, 26)
        lines = harness.metric_lines(exporter.metrics())
        self.assertEqual(lines, {"quarvel_exporter_alive_up": "0", "quarvel_exporter_up": "0"})
        errors = [e["msg"] for e in exporter.log_entries()[before:]]
        self.assertEqual(len(errors), 26)
        failed = set()
        for first, second in zip(errors[0::2], errors[1::2]):
            self.assertTrue(first.startswith("connect fail:"), first)
            key = second.removeprefix("Error scraping for ").split(" : ", 1)[0]
            self.assertIn(key, OPERATIONS)
            self.assertTrue(second.endswith(first.removeprefix("connect fail:")))
            failed.add(key)
        self.assertEqual(failed, set(OPERATIONS))

    def test_port_that_is_not_a_number(self):
        exporter = self.start_exporter(["-host", "127.0.0.1", "-port", "abc"])
        errors = exporter.messages("error")
        build_failures = sorted(m.split(" fail :", 1)[0] for m in errors
                                if m.startswith("get "))
        self.assertEqual(build_failures, sorted("get " + p for p, _ in OPERATIONS.values()))


class UsualMistakes(harness.TestCase):
    """What an operator sees in the journal for the usual mistakes: each names
    its cause in words the README's troubleshooting entry quotes."""

    def sim_serving(self, name, **leaf):
        """A simulator serving a certificate of the test's own authority,
        issued with `leaf` (see web_files.issue), and that authority."""
        pki = os.path.join(self.workdir, "pki")
        if not os.path.isdir(pki):
            os.makedirs(pki)
            web_files.make_authority(pki)
        web_files.issue(pki, name, "quarvel-api", **leaf)
        sim = self.start_sim("--cert", os.path.join(pki, f"{name}.crt"),
                             "--key", os.path.join(pki, f"{name}.key"))
        return sim, os.path.join(pki, "ca.crt")

    def test_each_is_named_on_standard_error_as_the_readme_quotes_it(self):
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md")) as f:
            readme = f.read()
        sim = self.start_sim("--token", "s3cret")
        closed_port = str(harness.refused_port(self))
        misnamed, authority = self.sim_serving("misnamed", alt_names="DNS:other.invalid")
        now, day = datetime.datetime.now(datetime.timezone.utc), datetime.timedelta(days=1)
        expired, _ = self.sim_serving("expired", valid=(now - 2 * day, now - day))
        not_trusted = "tls: failed to verify certificate: The certificate is NOT trusted. "
        cases = [
            ("wrong token", [sim.port, "-bearer-token", "wrong"], {}, "HTTP 401 Unauthorized"),
            ("refused connection", [closed_port], {}, "connection refused"),
            ("untrusted certificate, CA file not readable",
             [sim.port, "-bearer-token", "s3cret"],
             # An empty SSL_CERT_DIR counts as unset: no roots at all are left.
             {"SSL_CERT_FILE": os.path.join(self.workdir, "missing", "cluster-ca.pem"),
              "SSL_CERT_DIR": ""},
             "no trusted roots: SSL_CERT_FILE="),
            ("untrusted certificate, another CA trusted",
             [sim.port, "-bearer-token", "s3cret"], {"SSL_CERT_FILE": authority},
             not_trusted + "The certificate issuer is unknown. "),
            ("certificate for another name", [misnamed.port], {"SSL_CERT_FILE": authority},
             not_trusted + "The name in the certificate does not match the expected. "),
            ("expired certificate", [expired.port], {"SSL_CERT_FILE": authority},
             not_trusted + "The certificate chain uses expired certificate. "),
        ]
        for name, (port, *args), env, quoted in cases:
            with self.subTest(name):
                self.assertIn(quoted, readme)
                exporter = self.start_exporter(
                    ["-host", sim.host, "-port", port, "-log.stderr", *args],
                    env={"SSL_CERT_FILE": sim.ca_file, **env}, subdir=name)
                exporter.metrics()
                exporter.signal(signal.SIGTERM)
                _, err = exporter.finish()
                named = [line for line in err.splitlines()
                         if harness.LOG_LINE.match(line) and " level=error " in line
                         and quoted in line]
                self.assertTrue(named, err[:2000])
                roots = env.get("SSL_CERT_FILE", sim.ca_file)
                if os.path.exists(roots):
                    # The roots were read: a verification text is the TLS
                    # library's verdict alone.
                    self.assertNotIn("trusted roots", err)
                else:
                    # Named once at start-up too, before any call.
                    self.assertIn(f"cannot read the trusted roots: SSL_CERT_FILE={roots}: "
                                  "no such file or directory", err)


if __name__ == "__main__":
    unittest.main()
