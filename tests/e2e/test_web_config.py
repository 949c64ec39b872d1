"""The exporter's own endpoint behind TLS and Basic credentials, configured by
-web.config.file: what clients see over loopback, and what start-up does with
a file it cannot serve."""

import os
import signal
import socket
import ssl
import time

import harness
import web_files

CONFIG = """\
tls_server_config:
  cert_file: server.crt
  key_file: server.key
http_server_config:
  headers:
    Strict-Transport-Security: max-age=31536000
basic_auth_users:
  alice: {hash}
"""


class WebConfig(harness.TestCase):
    def setUp(self):
        super().setUp()
        self.pki = os.path.join(self.workdir, "pki")
        os.makedirs(self.pki)
        self.ca = web_files.make_authority(self.pki)
        web_files.issue(self.pki, "server", "first")
        web_files.issue(self.pki, "client", "scraper")
        self.context = web_files.client_context(self.ca)
        self.with_certificate = web_files.client_context(
            self.ca, os.path.join(self.pki, "client.crt"), os.path.join(self.pki, "client.key"))

    def answers_https(self, port):
        try:
            # Carries a client certificate too, for the files that ask for one.
            status, _, _ = web_files.https_request(port, "/", self.with_certificate,
                                                   web_files.basic("alice", "wonderland"),
                                                   timeout=2)
            return status == 200
        except (OSError, ssl.SSLError):
            return False

    def start(self, config, sim=None):
        path = web_files.write(os.path.join(self.pki, "web.yml"), config)
        sim = sim or self.start_sim("--static")
        return self.exporter_for(sim, "-web.config.file", path, level="error",
                                 answers=self.answers_https)

    def test_credentials_over_https(self):
        exporter = self.start(CONFIG.format(hash=web_files.bcrypt("wonderland")))
        cases = [
            ("/metrics", web_files.basic("alice", "wonderland"), 200),
            ("/", web_files.basic("alice", "wonderland"), 200),
            ("/metrics", web_files.basic("alice", "wonderlanD"), 401),
            ("/metrics", web_files.basic("mallory", "wonderland"), 401),
            ("/metrics", {}, 401),
            ("/", {}, 401),
        ]
        for path, headers, expected in cases:
            with self.subTest(path=path, headers=headers):
                status, reply_headers, body = web_files.https_request(
                    exporter.port, path, self.context, headers)
                self.assertEqual(status, expected)
                self.assertEqual(reply_headers["strict-transport-security"], "max-age=31536000")
                if expected == 401:
                    self.assertEqual(reply_headers["www-authenticate"],
                                     'Basic realm="quarvel_exporter"')
                    self.assertNotIn(b"quarvel", body)
                elif path == "/metrics":
                    self.assertIn("quarvel_exporter_up 1", body.decode())

    def test_plain_http_to_the_tls_port_is_closed_and_serving_goes_on(self):
        exporter = self.start(CONFIG.format(hash=web_files.bcrypt("wonderland")))
        with socket.create_connection(("127.0.0.1", exporter.port), timeout=20) as plain:
            plain.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            try:
                answer = plain.recv(4096)
            except ConnectionResetError:
                answer = b""
            self.assertFalse(answer.startswith(b"HTTP/"), answer)
        self.assertTrue(self.answers_https(exporter.port))

    def test_client_certificate_required(self):
        config = ("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                  "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n")
        exporter = self.start(config)
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            web_files.https_request(exporter.port, "/", self.context)
        status, _, _ = web_files.https_request(exporter.port, "/metrics", self.with_certificate)
        self.assertEqual(status, 200)

    def test_replaced_certificate_is_presented_to_the_next_connection(self):
        exporter = self.start(CONFIG.format(hash=web_files.bcrypt("wonderland")))
        self.assertEqual(web_files.peer_common_name(exporter.port, self.context), "first")
        # A renewal that keeps the size and the second of the old files is
        # still a new file.
        web_files.issue(self.pki, "server", "renewed")
        self.assertEqual(web_files.peer_common_name(exporter.port, self.context), "renewed")

    def test_sighup_reads_the_file_at_once(self):
        exporter = self.start(CONFIG.format(hash=web_files.bcrypt("wonderland")))
        web_files.write(os.path.join(self.pki, "web.yml"), "tls_server_confg: {}\n")
        # No connection comes: only the signal can make it read the file.
        exporter.signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        while not any('unknown key "tls_server_confg"' in m for m in exporter.messages("error")):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        self.assertIsNone(exporter.proc.poll())

    def test_a_file_that_cannot_be_served_stops_the_start(self):
        good_hash = web_files.bcrypt("x")
        cases = [
            ("tls_server_config: [", "yaml"),
            ("tls_server_confg: {}\n", 'unknown key "tls_server_confg"'),
            ("tls_server_config: {cert_file: missing.crt, key_file: server.key}\n", "missing.crt"),
            ("tls_server_config: {cert_file: server.crt, key_file: client.key}\n", "key_file"),
            ("basic_auth_users: {alice: plain}\n", "alice"),
            (f"basic_auth_users: {{alice: '{good_hash}'}}\nextra: 1\n", '"extra"'),
        ]
        for number, (config, mention) in enumerate(cases):
            with self.subTest(config=config):
                path = web_files.write(os.path.join(self.pki, f"bad{number}.yml"), config)
                exporter = self.start_exporter(
                    ["-host", "127.0.0.1", "-port", "1", "-web.config.file", path],
                    wait=False, subdir=f"bad{number}")
                _, err = exporter.finish(timeout=30)
                self.assertEqual(exporter.proc.returncode, 1, err)
                lines = err.splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertTrue(lines[0].startswith("quarvel_exporter: web config " + path),
                                err)
                self.assertIn(mention, lines[0].lower() if mention == "yaml" else lines[0])
