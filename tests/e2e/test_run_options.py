"""Options for running the exporter as a service: the token from a file,
-version, and fatal start-up errors shown on standard error."""

import os
import re
import socket

import harness


class TokenFile(harness.TestCase):
    def write_token(self, content, name="token"):
        path = os.path.join(self.workdir, name)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, 0o600)
        return path

    def test_token_from_the_file_is_sent(self):
        sim = self.start_sim("--token", "s3cret")
        path = self.write_token(b"s3cret\n")
        exporter = self.start_exporter(
            ["-host", sim.host, "-port", sim.port, "-bearer-token-file", path],
            env={"SSL_CERT_FILE": sim.ca_file})
        sim.clear_requests()
        text = exporter.metrics()
        authorizations = {value for r in sim.requests() for name, value in r["headers"]
                          if name.lower() == "authorization"}
        self.assertEqual(authorizations, {"Bearer s3cret"})
        self.assertIn("quarvel_exporter_cluster_state 1", text)

    def test_refusals(self):
        usage_start = f"Usage of {harness.EXPORTER}:\n"
        missing = os.path.join(self.workdir, "missing")
        cases = [
            ("both options", ["-bearer-token", "a", "-bearer-token-file",
                              self.write_token(b"b", "both")], 2,
             "-bearer-token and -bearer-token-file cannot be used together\n"),
            ("missing file", ["-host", "h", "-port", "1", "-bearer-token-file", missing], 1,
             f"quarvel_exporter: -bearer-token-file: open {missing}: "
             "no such file or directory\n"),
        ]
        for name, args, code, message in cases:
            with self.subTest(name):
                exporter = self.start_exporter(args, wait=False, subdir=name)
                _, err = exporter.finish(timeout=20)
                self.assertEqual(exporter.proc.returncode, code)
                self.assertTrue(err.startswith(message), err)
                if code == 2:
                    self.assertEqual(err[len(message):len(message) + len(usage_start)],
                                     usage_start)
                else:
                    # The log file has the same reason as its fatal line.
                    fatal = exporter.log_entries()[-1]
                    self.assertEqual(fatal["level"], "fatal")
                    self.assertEqual(fatal["msg"], message[len("quarvel_exporter: "):-1])


class Version(harness.TestCase):
    def test_version_is_printed_on_standard_output(self):
        exporter = self.start_exporter(["-version"], wait=False)
        out, err = exporter.finish(timeout=20)
        self.assertEqual(exporter.proc.returncode, 0)
        self.assertEqual(err, "")
        # The log set-up reports its steps on standard output before the
        # command line is read; the version is the last line.
        self.assertRegex(out.splitlines()[-1],
                         r"^quarvel_exporter 1\.0\.0\.dev \(revision ([0-9a-f]{12}|unknown), "
                         r"built with \S+ [0-9.]+\)$")


class FatalErrors(harness.TestCase):
    def test_listen_failure_is_shown_on_standard_error(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            exporter = self.start_exporter(["-web.listen-address", f"127.0.0.1:{port}",
                                            "-host", "127.0.0.1", "-port", "1"], wait=False)
            _, err = exporter.finish(timeout=30)
        self.assertEqual(exporter.proc.returncode, 1)
        self.assertRegex(err, r"^quarvel_exporter: listen tcp 127\.0\.0\.1:\d+: bind: "
                              r"address already in use\n$")
        self.assertEqual(exporter.log_entries()[-1]["msg"],
                         re.sub(r"^quarvel_exporter: |\n$", "", err))
