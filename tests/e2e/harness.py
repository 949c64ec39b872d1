"""Runs the real binaries for end-to-end tests.

Every exporter process runs in a private mount namespace in which /var/log is
a scratch directory of the test, so the fixed log path is exercised without
touching the machine and the test can read the log files afterwards.
"""

import contextlib
import fcntl
import http.client
import json
import os
import random
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

EXPORTER = os.environ.get("QE_EXPORTER", "")
SIM = os.environ.get("QE_SIM", "")

LOG_LINE = re.compile(
    r'^time="(?P<time>[^"]+)" level=(?P<level>[a-z]+)(?: msg=(?P<msg>"(?:[^"\\]|\\.)*"|\S+))?'
    r'(?: target=(?P<target>"(?:[^"\\]|\\.)*"|\S+))?'
    r'(?: func=(?P<func>"(?:[^"\\]|\\.)*"|\S+))?(?: file=(?P<file>"(?:[^"\\]|\\.)*"))?$')


def _namespace_command():
    """How to start a process with a private mount namespace here: plainly as
    root, through a user namespace elsewhere; None when neither works."""
    probe = 'mount --bind "$0" /var/log'
    scratch = tempfile.mkdtemp(prefix="qe-probe-")
    try:
        for prefix in (["unshare", "-m", "--propagation", "private"],
                       ["unshare", "-r", "-m", "--propagation", "private"]):
            with contextlib.suppress(OSError):
                if subprocess.run(prefix + ["sh", "-c", probe, scratch],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  timeout=10).returncode == 0:
                    return prefix
    finally:
        shutil.rmtree(scratch, True)
    return None


NAMESPACE = _namespace_command()


def _ephemeral_low():
    with contextlib.suppress(OSError, ValueError):
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    return 32768


_PORT_LOCKS = os.path.join(tempfile.gettempdir(), "quarvel-test-ports")
_held_ports = []  # open lock files: a port stays this process's until it exits


def free_port():
    """A loopback port for a server the test starts later by number.

    A port the kernel hands out for "any port" is in the ephemeral range, where
    every outgoing connection of the machine takes its source port too: between
    this check and the server's own bind, a client elsewhere can take it. So
    the port comes from below that range, and a lock file per port keeps test
    processes running side by side from picking the same one."""
    low = min(_ephemeral_low(), 65536)
    first, last = (10000, low - 1) if low > 11000 else (low // 2, low - 1)
    os.makedirs(_PORT_LOCKS, exist_ok=True)
    rng = random.Random()
    for _ in range(1000):
        port = rng.randint(first, last)
        lock = open(os.path.join(_PORT_LOCKS, str(port)), "w")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with socket.socket() as s:
                s.bind(("127.0.0.1", port))
        except OSError:
            lock.close()
            continue
        _held_ports.append(lock)
        return port
    raise RuntimeError("no free loopback port below the ephemeral range")


def refused_port(test):
    """A loopback port that refuses connections for the rest of `test`: it is
    bound and never listened on, so no server started meanwhile can take it."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    test.addCleanup(holder.close)
    return holder.getsockname()[1]


def unquote(value):
    if value is None:
        return None
    if value.startswith('"'):
        return json.loads(value)  # the escapes used for messages are JSON-compatible here
    return value


LANDING_PREFIX = b"<html><head><title>quarvel_exporter "
_TCP_LISTEN = "0A"


def listening_socket_inodes(port):
    """Inodes of the TCP sockets listening on `port`, on any address."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(OSError):
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state, inode = fields[1], fields[3], fields[9]
                    if state == _TCP_LISTEN and int(local.rsplit(":", 1)[1], 16) == port:
                        inodes.add(inode)
    return inodes


def holds_listener(pid, port):
    """Whether process `pid` itself holds a socket listening on `port`."""
    inodes = listening_socket_inodes(port)
    if not inodes:
        return False
    with contextlib.suppress(OSError):
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("socket:[") and target[8:-1] in inodes:
                    return True
    return False


def answers_landing_page(port):
    with contextlib.suppress(OSError, http.client.HTTPException):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        try:
            conn.request("GET", "/")
            reply = conn.getresponse()
            return reply.status == 200 and reply.read().startswith(LANDING_PREFIX)
        finally:
            conn.close()
    return False


def wait_until_serving(proc, port, deadline_s=30.0, answers=answers_landing_page):
    """Ready means: this process is alive, it holds the socket listening on
    `port`, and the landing page is answered there. Another process that
    answers on the port never passes, since only one can listen on it."""
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if proc.poll() is not None:
            return False
        if any(holds_listener(pid, port) for pid in children_of(proc.pid)) \
                and answers(port):
            return True
        time.sleep(0.05)
    return False


class Sim:
    """quarvel-sim on a free loopback port, with its CA written beside it."""

    def __init__(self, workdir, *args):
        self.ca_file = os.path.join(workdir, "sim-ca.pem")
        self.proc = subprocess.Popen(
            [SIM, "--listen", "127.0.0.1:0", "--ca-file", self.ca_file,
             "--admin-listen", "127.0.0.1:0", *args],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = None
        self.admin = None
        self.lines = []  # what it printed up to the admin address
        deadline = time.monotonic() + 30
        while (self.address is None or self.admin is None) and time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.lines.append(line)
            if line.startswith("listening on "):
                self.address = line.split()[-1]
            elif line.startswith("admin on "):
                self.admin = line.split()[-1]
        if self.address is None or self.admin is None:
            self.stop()
            raise RuntimeError("quarvel-sim did not start")
        self.host, self.port = self.address.rsplit(":", 1)

    def _admin(self, method, path, body=None):
        host, port = self.admin.rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port), timeout=10)
        conn.request(method, path, body=body)
        reply = conn.getresponse()
        data = reply.read()
        conn.close()
        return reply.status, data

    def fault(self, rule):
        status, _ = self._admin("POST", "/faults", rule.encode())
        assert status == 200, status

    def clear_faults(self):
        self._admin("DELETE", "/faults")

    def requests(self):
        _, data = self._admin("GET", "/requests")
        return json.loads(data)

    def clear_requests(self):
        self._admin("DELETE", "/requests")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Exporter:
    """One exporter process with /var/log replaced by a directory of the test."""

    def __init__(self, workdir, args, env=None, wait=True, port=None, answers=answers_landing_page,
                 mounts=()):
        self.varlog = os.path.join(workdir, "varlog")
        os.makedirs(self.varlog, exist_ok=True)
        self.port = port or free_port()
        self.args = list(args)
        if not any(a.lstrip("-").startswith("web.listen-address") for a in self.args):
            self.args = ["-web.listen-address", f"127.0.0.1:{self.port}"] + self.args
        full_env = dict(os.environ)
        full_env.update(env or {})
        # Further files of the test bound over the machine's own (a resolver
        # configuration, say), seen by this exporter alone.
        binds = "".join(f' && mount --bind {shlex.quote(source)} {shlex.quote(target)}'
                        for source, target in mounts)
        script = 'mount --bind "$0" /var/log' + binds + ' && exec "$@"'
        self.proc = subprocess.Popen(
            [*NAMESPACE, "sh", "-c", script, self.varlog, EXPORTER, *self.args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env, cwd=workdir)
        self._collect_output()
        if wait and not wait_until_serving(self.proc, self.port, answers=answers):
            out, err = self.finish(timeout=5)
            raise RuntimeError(f"exporter did not listen: {err!r}")

    @property
    def log_path(self):
        return os.path.join(self.varlog, "velko", "quarvel_exporter.log")

    def log_text(self):
        folder = os.path.join(self.varlog, "velko")
        if not os.path.isdir(folder):
            return ""
        parts = []
        for name in sorted(os.listdir(folder)):
            full = os.path.join(folder, name)
            if name.startswith("quarvel_exporter.log.") and os.path.isfile(full) \
                    and not os.path.islink(full):
                with open(full, encoding="utf-8", errors="replace") as f:
                    parts.append(f.read())
        return "".join(parts)

    def log_entries(self):
        entries = []
        for line in self.log_text().splitlines():
            m = LOG_LINE.match(line)
            assert m, f"malformed log line: {line!r}"
            entries.append({"level": m["level"], "msg": unquote(m["msg"]) or "",
                            "target": unquote(m["target"]),
                            "func": unquote(m["func"]), "file": unquote(m["file"]),
                            "line": line})
        return entries

    def messages(self, level=None):
        return [e["msg"] for e in self.log_entries() if level is None or e["level"] == level]

    def request(self, path, method="GET", headers=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        conn.request(method, path, headers=headers or {})
        reply = conn.getresponse()
        body = reply.read()
        conn.close()
        return reply.status, {k.lower(): v for k, v in reply.getheaders()}, body

    def metrics(self, path="/metrics"):
        status, _, body = self.request(path)
        assert status == 200, (status, body[:500])
        return body.decode()

    def signal(self, sig=signal.SIGTERM):
        # The exporter is the child of unshare, which forwards nothing: find it.
        for pid in children_of(self.proc.pid):
            os.kill(pid, sig)

    def _collect_output(self):
        """Standard output and error are read as they come: a pipe nobody
        reads would hold up an exporter that logs to it (-log.stderr)."""
        self._output = {"out": [], "err": []}
        self._readers = []
        for stream, chunks in ((self.proc.stdout, self._output["out"]),
                               (self.proc.stderr, self._output["err"])):
            reader = threading.Thread(target=lambda s=stream, c=chunks: c.extend(iter(
                lambda: s.read1(65536), b"")), daemon=True)
            reader.start()
            self._readers.append(reader)

    def finish(self, timeout=30):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for reader in self._readers:
            reader.join(timeout=10)
        return tuple(b"".join(self._output[name]).decode(errors="replace")
                     for name in ("out", "err"))

    def stop(self):
        if self.proc.poll() is None:
            self.signal(signal.SIGKILL)
            self.proc.kill()
        self.finish(timeout=10)


def children_of(pid):
    """unshare execs sh, which execs the exporter: the pid is the exporter's own
    once exec has happened; fall back to any children."""
    pids = [pid]
    with contextlib.suppress(OSError):
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids += [int(p) for p in f.read().split()]
    return pids


def metric_lines(text):
    """Sample lines of a text exposition, as {'name{labels}': value-text}."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = value
    return out


class TestCase(unittest.TestCase):
    def setUp(self):
        if not EXPORTER or not os.path.exists(EXPORTER):
            self.skipTest("exporter binary not given")
        if NAMESPACE is None:
            self.skipTest("no private mount namespace available (needs root or user namespaces)")
        self.workdir = tempfile.mkdtemp(prefix="qe-e2e-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self._procs = []

    def start_sim(self, *args):
        sim = Sim(self.workdir, *args)
        self.addCleanup(sim.stop)
        return sim

    def start_exporter(self, args, env=None, wait=True, subdir=None, answers=answers_landing_page,
                       mounts=()):
        workdir = self.workdir if subdir is None else os.path.join(self.workdir, subdir)
        os.makedirs(workdir, exist_ok=True)
        exporter = Exporter(workdir, args, env=env, wait=wait, answers=answers, mounts=mounts)
        self.addCleanup(exporter.stop)
        return exporter

    def exporter_for(self, sim, *extra, level="debug", env=None, answers=answers_landing_page):
        args = ["-host", sim.host, "-port", sim.port, "-logLevel", level, *extra]
        full_env = {"SSL_CERT_FILE": sim.ca_file}
        full_env.update(env or {})
        return self.start_exporter(args, env=full_env, answers=answers)


def peak_rss_bytes(pid):
    """The most a process has had resident (VmHWM), in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM")


def vm_size_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


def under_sanitizer(pid):
    """Sanitized builds reserve terabytes of shadow memory: address-space
    limits mean nothing to them."""
    with open(f"/proc/{pid}/maps") as f:
        return any("libasan" in line or "libtsan" in line for line in f)


class SmallLogDiskExporter(Exporter):
    """An exporter whose /var/log is a tmpfs of `size` bytes inside its mount
    namespace; its files are reached through /proc/PID/root."""

    def __init__(self, workdir, args, size, env=None):
        self.port = free_port()
        self.varlog = os.path.join(workdir, "varlog")
        self.args = ["-web.listen-address", f"127.0.0.1:{self.port}"] + list(args)
        full_env = dict(os.environ)
        full_env.update(env or {})
        script = f'mount -t tmpfs -o size={size} tmpfs /var/log && exec "$@"'
        self.proc = subprocess.Popen(
            [*NAMESPACE, "sh", "-c", script, "sh", EXPORTER, *self.args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env, cwd=workdir)
        self._collect_output()
        if not wait_until_serving(self.proc, self.port):
            _, err = self.finish(timeout=5)
            raise RuntimeError(f"exporter did not listen: {err!r}")
        self.varlog = f"/proc/{self.proc.pid}/root/var/log"
