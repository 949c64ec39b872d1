"""Start-up, command line, routing, logging levels and shutdown of the binary."""

import http.server
import os
import signal
import socket
import threading
import time
import unittest

import harness

LANDING = (b"<html><head><title>quarvel_exporter 1.0.0.dev</title></head><body>"
           b"<h1>quarvel_exporter 1.0.0.dev</h1><p><a href='/metrics'>Metrics</a></p>"
           b"</body></html>")

USAGE_TAIL = """  -bearer-token string
    \tOptional bearer token sent in Authorization header on Quarvel management API calls.
  -bearer-token-file string
    \tFile holding the bearer token (one trailing newline is removed); read once at start-up, instead of -bearer-token.
  -config.file string
    \tPath to a file of clusters that probes may name as their target.
  -host string
    \thost
  -log.directory string
    \tDirectory of the log files and of the link to the current one; the working directory when it cannot be prepared. (default "/var/log/velko/")
  -log.stderr
    \tAlso write every log line to standard error, in the same layout.
  -logLevel string
    \tlogLevel (default "error")
  -port string
    \tport
  -scrape.memory-budget string
    \tMemory that the replies of all scrapes and probes may hold and decode to at once: bytes, or a number with the unit KiB, MiB, GiB or TiB. By default half of the process's memory limit less 64MiB, or 1GiB without a limit.
  -scrape.operation-metrics
    \tAlso export the outcome and duration of each management API operation and the build's version.
  -tls-skip-verify
    \tSkip TLS certificate verification when calling the Quarvel management API.
  -version
    \tPrint the version, revision and compiler of this build and exit.
  -web.config.file string
    \tPath to a web configuration file that turns on TLS and/or basic authentication for the exporter's own endpoint.
  -web.listen-address string
    \tAddress to listen on for web interface and telemetry. (default ":9601")
  -web.max-requests int
    \tMaximum number of metrics requests served at the same time, 0 for no limit. (default 40)
  -web.probe-path string
    \tPath under which to expose the metrics of one cluster of -config.file, named by the target parameter. (default "/probe")
  -web.telemetry-path string
    \tPath under which to expose metrics. (default "/metrics")
"""


class CommandLine(harness.TestCase):
    def run_cli(self, *args):
        exporter = self.start_exporter(list(args), wait=False, subdir=repr(args))
        out, err = exporter.finish(timeout=20)
        return exporter, exporter.proc.returncode, out, err

    def test_help_and_errors(self):
        usage = f"Usage of {harness.EXPORTER}:\n" + USAGE_TAIL
        cases = [
            (["-h"], 0, ""),
            (["--help=x"], 0, ""),
            (["-x"], 2, "flag provided but not defined: -x\n"),
            (["-loglevel", "debug"], 2, "flag provided but not defined: -loglevel\n"),
            (["-tls-skip-verify=maybe"], 2,
             'invalid boolean value "maybe" for -tls-skip-verify: parse error\n'),
            (["-port"], 2, "flag needs an argument: -port\n"),
            (["---x"], 2, "bad flag syntax: ---x\n"),
            # Asked for verification with a space: refused, rather than
            # verification off and every later option dropped.
            (["-tls-skip-verify", "false", "-web.listen-address", "127.0.0.1:19650"], 2,
             'unexpected argument "false" after the options; '
             "to set the switch write -tls-skip-verify=false\n"),
            (["-port", "8443", "extra"], 2, 'unexpected argument "extra" after the options\n'),
            (["--", "-host", "h"], 2, 'unexpected argument "-host" after the options\n'),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                exporter, rc, out, err = self.run_cli(*args)
                self.assertEqual(rc, code)
                self.assertEqual(err, message + usage)
                # The logging set-up ran, but nothing was logged.
                self.assertEqual(exporter.log_text(), "")
                self.assertIn("make directory success /var/log/velko/", out)

    def test_bad_values_are_refused(self):
        for args in (["-web.telemetry-path", ""], ["-web.telemetry-path", "/"],
                     ["-web.telemetry-path", "metrics"], ["-log.directory="],
                     ["-scrape.memory-budget", "512MB"], ["-scrape.memory-budget", "1023KiB"],
                     ["-scrape.memory-budget", "-1"]):
            with self.subTest(args=args):
                _, rc, _, err = self.run_cli(*args)
                self.assertEqual(rc, 2)
                self.assertEqual(len(err.splitlines()), 1, err)


class Serving(harness.TestCase):
    def test_default_level_logs_only_the_host_error(self):
        exporter = self.start_exporter([])
        self.assertEqual(exporter.request("/")[2], LANDING)
        # No management API at all: no operation succeeds, so the exporter is not up.
        self.assertEqual(harness.metric_lines(exporter.metrics())["quarvel_exporter_up"], "0")
        entries = exporter.log_entries()
        self.assertEqual([e["msg"] for e in entries if e["msg"] == "host or port is needed"],
                         ["host or port is needed"])
        self.assertFalse([e for e in entries if e["level"] == "info"])
        # Shown where the operator started it, too.
        exporter.signal(signal.SIGTERM)
        _, err = exporter.finish()
        self.assertEqual(err, "quarvel_exporter: host or port is needed\n")

    def test_log_stderr_carries_every_line_in_the_log_layout(self):
        sim = self.start_sim()
        exporter = self.exporter_for(sim, "-log.stderr", level="info")
        sim.fault("/cluster/monitor=close")
        exporter.metrics()
        exporter.signal(signal.SIGTERM)
        _, err = exporter.finish()
        self.assertEqual(exporter.proc.returncode, 0)
        self.assertTrue([m for m in exporter.messages("error")
                         if m.startswith("Error scraping for ClusterRelated : ")])
        self.assertEqual(exporter.messages("info")[-1], "Exporter already stopped!")
        self.assertEqual(err.splitlines(), exporter.log_text().splitlines())

    def test_signals_that_do_not_stop_it(self):
        exporter = self.start_exporter(["-logLevel", "info"])
        for sig in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                exporter.signal(sig)
                time.sleep(0.2)
                self.assertIsNone(exporter.proc.poll())
                self.assertEqual(exporter.request("/")[2], LANDING)
        self.assertEqual(
            exporter.messages("info").count("SIGHUP: no web configuration file to read"), 2)
        exporter.signal(signal.SIGTERM)
        exporter.finish()
        self.assertEqual(exporter.proc.returncode, 0)
        self.assertEqual(exporter.messages("info")[-2:],
                         ["Exporter shut down", "Exporter already stopped!"])

    def test_info_level_start_up_messages(self):
        for level, shown in [("info", True), ("debug", True), ("INFO", False), ("warn", False)]:
            with self.subTest(level=level):
                exporter = self.start_exporter(["-logLevel", level], subdir=level)
                exporter.request("/")
                info = exporter.messages("info")
                self.assertEqual("Starting quarvel_exporter 1.0.0.dev" in info, shown)
                self.assertEqual(f"Listening on 127.0.0.1:{exporter.port}" in info, shown)
                exporter.stop()

    def test_routing(self):
        exporter = self.start_exporter([])
        cases = [
            ("GET", "/metrics", 200, "metrics"),
            ("GET", "/metrics?x=1", 200, "metrics"),
            ("POST", "/metrics", 200, "metrics"),
            ("GET", "/metr%69cs", 200, "metrics"),
            ("GET", "/metrics/", 200, "landing"),
            ("GET", "/metrics.txt", 200, "landing"),
            ("DELETE", "/anything", 200, "landing"),
            ("POST", "/", 200, "landing"),
            ("GET", "//metrics", 301, "/metrics"),
            ("GET", "/a/../metrics?x=1", 301, "/metrics?x=1"),
        ]
        for method, path, status, expect in cases:
            with self.subTest(method=method, path=path):
                got_status, headers, body = exporter.request(path, method=method)
                self.assertEqual(got_status, status)
                if expect == "landing":
                    self.assertEqual(body, LANDING)
                    self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                elif expect == "metrics":
                    self.assertIn(b"# TYPE quarvel_exporter_up gauge\n", body)
                    self.assertEqual(headers["content-type"],
                                     "text/plain; version=0.0.4; charset=utf-8")
                else:
                    self.assertEqual(headers["location"], expect)
        status, headers, body = exporter.request("/metrics", method="HEAD")
        self.assertEqual((status, body), (200, b""))

    def test_custom_metrics_path(self):
        exporter = self.start_exporter(["-web.telemetry-path", "/stats"])
        self.assertIn(b"quarvel_exporter_up", exporter.request("/stats")[2])
        self.assertEqual(exporter.request("/metrics")[2], LANDING.replace(b"/metrics", b"/stats"))

    def test_address_in_use_is_fatal(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            exporter = self.start_exporter(
                ["-logLevel", "info", "-web.listen-address", f"127.0.0.1:{port}"], wait=False)
            exporter.finish(timeout=30)
        self.assertEqual(exporter.proc.returncode, 1)
        entries = exporter.log_entries()
        self.assertEqual(entries[-2]["msg"], f"Listening on 127.0.0.1:{port}")
        self.assertEqual(entries[-1]["level"], "fatal")
        self.assertIn("address already in use", entries[-1]["msg"])


class Shutdown(harness.TestCase):
    def test_sigterm_while_serving(self):
        exporter = self.start_exporter(["-logLevel", "info"])
        exporter.request("/")
        self.assertTrue(os.path.islink(exporter.log_path))
        exporter.signal(signal.SIGTERM)
        exporter.finish()
        self.assertEqual(exporter.proc.returncode, 0)
        self.assertFalse(os.path.lexists(exporter.log_path))
        self.assertEqual(exporter.messages("info")[-2:],
                         ["Exporter shut down", "Exporter already stopped!"])

    def test_sigterm_during_the_registration_scrape(self):
        # A peer that accepts connections and never says a word holds the
        # registration scrape until the call limit.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)
        self.addCleanup(silent.close)
        port = silent.getsockname()[1]
        exporter = self.start_exporter(
            ["-host", "127.0.0.1", "-port", str(port), "-logLevel", "info"], wait=False)
        deadline = time.monotonic() + 20
        while "start call scrapeFnc: ClusterRelated" not in exporter.messages("info"):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        # A call of the scrape is under way once the peer has its connection.
        silent.settimeout(20)
        connection, _ = silent.accept()
        self.addCleanup(connection.close)
        exporter.signal(signal.SIGTERM)
        exporter.finish()
        self.assertEqual(exporter.proc.returncode, 0)
        self.assertFalse(os.path.lexists(exporter.log_path))
        self.assertNotIn(f"Listening on 127.0.0.1:{exporter.port}", exporter.messages("info"))
        self.assertEqual(exporter.messages("info")[-2:],
                         ["Exporter shut down", "Exporter already stopped!"])


class LogDirectories(harness.TestCase):
    def test_two_exporters_with_their_own_directories_share_nothing(self):
        exporters = {}
        for name in ("a", "b"):
            directory = os.path.join(self.workdir, "logs", name)
            exporter = self.start_exporter(["-logLevel", "info", "-log.directory", directory],
                                           subdir=name)
            exporters[name] = (exporter, directory)
        a, a_dir = exporters["a"]
        b, b_dir = exporters["b"]
        b_link = os.path.join(b_dir, "quarvel_exporter.log")
        b_target = os.readlink(b_link)
        with open(b_link) as f:
            b_lines = f.read()
        self.assertIn(f"Listening on 127.0.0.1:{b.port}", b_lines)
        self.assertNotIn(f"127.0.0.1:{a.port}", b_lines)

        a.signal(signal.SIGTERM)
        out, _ = a.finish()
        self.assertEqual(a.proc.returncode, 0)
        self.assertIn(f"make directory success {a_dir}/", out)
        self.assertFalse(os.path.lexists(os.path.join(a_dir, "quarvel_exporter.log")))
        self.assertEqual(os.readlink(b_link), b_target)
        with open(b_link) as f:
            self.assertEqual(f.read(), b_lines)
        # Neither went near the default directory.
        for exporter in (a, b):
            self.assertFalse(os.path.exists(os.path.join(exporter.varlog, "velko")))


class Readiness(harness.TestCase):
    def test_another_process_answering_on_the_port_is_not_taken_for_the_exporter(self):
        class Impostor(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(LANDING)))
                self.end_headers()
                self.wfile.write(LANDING)

            def log_message(self, *args):
                pass

        impostor = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Impostor)
        self.addCleanup(impostor.server_close)
        threading.Thread(target=impostor.serve_forever, daemon=True).start()
        self.addCleanup(impostor.shutdown)
        port = impostor.server_address[1]
        self.assertTrue(harness.answers_landing_page(port))
        with self.assertRaises(RuntimeError):
            harness.Exporter(self.workdir, [], port=port)


class Concurrency(harness.TestCase):
    def test_overlapping_metrics_requests_both_complete(self):
        exporter = self.start_exporter([])
        results = []

        def fetch():
            results.append(exporter.request("/metrics")[0])

        threads = [threading.Thread(target=fetch) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        self.assertEqual(results, [200] * 4)

    def test_metrics_requests_beyond_the_limit_get_503_at_once(self):
        sim = self.start_sim()
        exporter = self.exporter_for(sim, "-web.max-requests", "2", level="error")
        sim.fault("/cluster/monitor=delay:5000")
        sim.clear_requests()
        statuses = []
        slow = [threading.Thread(target=lambda: statuses.append(exporter.request("/metrics")[0]))
                for _ in range(2)]
        for t in slow:
            t.start()
        deadline = time.monotonic() + 20
        while len([r for r in sim.requests() if r["path"] == "/cluster/monitor"]) < 2:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)

        status, headers, body = exporter.request("/metrics")
        self.assertEqual(status, 503)
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(body, b"503 Service Unavailable: too many requests at once")
        self.assertEqual(exporter.request("/")[2], LANDING)
        # Both were still waiting for the slow API when the others were answered.
        self.assertTrue(all(t.is_alive() for t in slow))
        for t in slow:
            t.join(timeout=60)
        self.assertEqual(statuses, [200, 200])


if __name__ == "__main__":
    unittest.main()
