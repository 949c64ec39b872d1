#!/usr/bin/env python3
"""HTTPS peer that misbehaves on purpose, for the client's hostile-peer tests.

    hostile_peer.py --cert CHAIN --key KEY [--host ADDRESS] [--listeners N]
                    [--tls 1.0|1.1] [--weak] [--silent ADDRESS]

Listens on N loopback ports (chosen by the system) at ADDRESS and prints them
on one line, space-separated; or prints "unsupported <reason>" and ends when
the requested protocol version cannot be served. Each request's path picks
one behaviour (see behave). With --silent, the same ports at that second
address take no connection: their backlog is full, so a connection attempt
is never answered.

Standard input: the line "log" prints what reached the peer so far: the line
"events <n>", then n lines in the order they happened, "connection <local
port>" for each connection accepted and "request <local port> <method>
<path> <body, or -> <Authorization value, or ->" for each request read. The
peer ends when standard input closes.
"""
import argparse
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)

# A behaviour that streams stops after this long even if the client never
# gives up, so a faulty client cannot keep the peer busy for ever.
STREAM_SECONDS = 30
PIECE = 16 * 1024

log_lock = threading.Lock()
events = []


def record(event):
    with log_lock:
        events.append(event)


def read_request(conn):
    """The request line, header fields and body; None when the client left."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return None
        data += piece
        if len(data) > 1 << 20:
            return None
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    length = int(fields.get("content-length", ["0"])[0])
    while len(rest) < length:
        piece = conn.recv(4096)
        if not piece:
            return None
        rest += piece
    return method, target, fields, rest[:length].decode("latin-1")


def stream(conn, first, piece):
    """Sends `first`, then `piece` again and again until the client leaves."""
    conn.sendall(first)
    end = time.monotonic() + STREAM_SECONDS
    while time.monotonic() < end:
        conn.sendall(piece)


def drip(conn, data):
    """One byte per second."""
    for i in range(len(data)):
        conn.sendall(data[i:i + 1])
        time.sleep(1)


CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"


def reply(conn, status, body=b"", fields=()):
    head = f"HTTP/1.1 {status} X\r\nContent-Length: {len(body)}\r\n"
    for name, value in fields:
        head += f"{name}: {value}\r\n"
    conn.sendall(head.encode("latin-1") + b"\r\n" + body)


def behave(conn, path):
    """False when the connection is to end here."""
    route, _, query = path.partition("?")
    params = urllib.parse.parse_qs(query)
    status = params.get("status", ["200"])[0]
    if route == "/empty":
        # A body of no bytes, framed as `framing` says.
        framing = params["framing"][0]
        if framing == "length":
            reply(conn, status)
        elif framing == "chunked":
            conn.sendall(CHUNKED_HEAD + b"0\r\n\r\n")
        elif framing == "status":
            conn.sendall(f"HTTP/1.1 {status} X\r\n\r\n".encode())
        else:
            # Only the end of the connection ends it, with a closing alert.
            conn.sendall(f"HTTP/1.1 {status} X\r\nConnection: close\r\n\r\n".encode())
            conn.unwrap()
            return False
    elif route == "/unframed":
        # A body whose end is the connection's end: with a closing alert it is
        # whole, without one it was cut.
        conn.sendall(b"HTTP/" + params["version"][0].encode() + b" 200 X\r\n\r\nunframed")
        if params["end"][0] == "alert":
            conn.unwrap()
        return False
    elif route == "/switch":
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n"
                     b"Connection: Upgrade\r\n\r\n")
        reply(conn, 200, b"after the switch")
    elif route == "/big-field":
        reply(conn, 200, b"ok", [("X-Big", "b" * 5000)])
    elif route == "/loop":
        reply(conn, 302, b"", [("Location", "/loop")])
    elif route == "/header-endless":
        # Header fields without end.
        stream(conn, b"HTTP/1.1 200 OK\r\n", b"X-Field: y\r\n" * 1024)
    elif route == "/interim-endless":
        # Interim replies without end, the final reply never coming.
        stream(conn, b"", b"HTTP/1.1 100 Continue\r\n\r\n" * 256)
    elif route == "/chunk-size-endless":
        # A chunk size line that never ends: hex digits without a line end.
        stream(conn, CHUNKED_HEAD + b"1", b"0" * PIECE)
    elif route == "/chunk-ext-endless":
        # One chunk extension that never ends.
        stream(conn, CHUNKED_HEAD + b"5;name=", b"v" * PIECE)
    elif route == "/trailer-endless":
        # After the last chunk, trailer fields without end.
        stream(conn, CHUNKED_HEAD + b"5\r\nhello\r\n0\r\n", b"X-Trailer: y\r\n" * 1024)
    elif route == "/trailer-field-endless":
        # After the last chunk, one trailer field whose value never ends.
        stream(conn, CHUNKED_HEAD + b"0\r\nX-Trailer: ", b"y" * PIECE)
    elif route == "/drip-body":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")
        drip(conn, b"d" * 100)
    elif route == "/drip-head":
        drip(conn, b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    elif route == "/extension-stream":
        # Well-formed one-byte chunks, each behind an extension of 60000
        # bytes, for as long as the client reads them.
        chunk = b"1;e=" + b"x" * 60000 + b"\r\nc\r\n"
        stream(conn, CHUNKED_HEAD, chunk)
    elif route == "/redirect":
        code = int(params.get("code", ["302"])[0])
        reply(conn, code, b"", [("Location", params["to"][0])])
    else:
        reply(conn, 200, b"ok")
    return True


def serve(conn, context, port):
    try:
        conn = context.wrap_socket(conn, server_side=True)
        while True:
            request = read_request(conn)
            if request is None:
                return
            method, target, fields, body = request
            auth = " | ".join(fields.get("authorization", ["-"]))
            record(f"request {port} {method} {target} {body or '-'} {auth}")
            if not behave(conn, target):
                return
    except (OSError, ValueError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def accept_loop(listener, context):
    port = listener.getsockname()[1]
    while True:
        conn, _ = listener.accept()
        # Recorded before anything else happens on it, so a client that got
        # as far as a handshake is always in the log.
        record(f"connection {port}")
        threading.Thread(target=serve, args=(conn, context, port), daemon=True).start()


silenced = []


def silence(address, port):
    """A listener at address:port that is never accepted from, its backlog
    filled by connections of our own, so that later attempts get no answer."""
    listener = socket.socket()
    listener.bind((address, port))
    listener.listen(0)
    silenced.append(listener)
    for _ in range(4):
        filler = socket.socket()
        filler.setblocking(False)
        try:
            filler.connect((address, port))
        except BlockingIOError:
            pass
        silenced.append(filler)


def make_context(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if args.tls or args.weak:
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
    if args.tls:
        version = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1}[args.tls]
        context.minimum_version = version
        context.maximum_version = version
    context.load_cert_chain(args.cert, args.key)
    return context


def self_check(args, context):
    """Makes sure the requested version is really spoken: one handshake with
    ourselves. Returns the reason when it is not."""
    client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client.check_hostname = False
    client.verify_mode = ssl.CERT_NONE
    client.set_ciphers("DEFAULT:@SECLEVEL=0")
    client.minimum_version = context.minimum_version
    client.maximum_version = context.maximum_version
    listener = socket.socket()
    listener.bind((args.host, 0))
    listener.listen(1)
    result = {}

    def server_side():
        conn, _ = listener.accept()
        try:
            with context.wrap_socket(conn, server_side=True) as tls:
                result["server"] = tls.version()
        except (OSError, ssl.SSLError) as e:
            result["error"] = str(e)

    thread = threading.Thread(target=server_side)
    thread.start()
    try:
        with socket.create_connection(listener.getsockname(), timeout=5) as raw:
            with client.wrap_socket(raw) as tls:
                result["client"] = tls.version()
    except (OSError, ssl.SSLError) as e:
        result.setdefault("error", str(e))
    thread.join(5)
    listener.close()
    wanted = {"1.0": "TLSv1", "1.1": "TLSv1.1"}[args.tls]
    if result.get("client") != wanted:
        return f"TLS {args.tls} does not handshake here: {result.get('error', result)}"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--listeners", type=int, default=1)
    parser.add_argument("--tls", choices=["1.0", "1.1"])
    parser.add_argument("--weak", action="store_true")
    parser.add_argument("--silent")
    args = parser.parse_args()

    try:
        context = make_context(args)
        reason = self_check(args, context) if args.tls else None
    except (OSError, ValueError, ssl.SSLError) as e:
        reason = f"cannot serve this: {e}"
    if reason:
        print("unsupported " + reason.replace("\n", " "), flush=True)
        return

    ports = []
    for _ in range(args.listeners):
        listener = socket.socket()
        listener.bind((args.host, 0))
        listener.listen(64)
        ports.append(listener.getsockname()[1])
        threading.Thread(target=accept_loop, args=(listener, context), daemon=True).start()
        if args.silent:
            silence(args.silent, ports[-1])
    print(" ".join(map(str, ports)), flush=True)

    for line in sys.stdin:
        if line.strip() == "log":
            with log_lock:
                out = [f"events {len(events)}"] + events
            print("\n".join(out), flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
