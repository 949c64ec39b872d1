#!/usr/bin/env python3
"""HTTPS peer for the management API call tests.

Prints the port it listens on (loopback, chosen by the system), then serves
until terminated. Each path prefix is one behaviour the client must cope with.
"""
import gzip
import http.server
import os
import socket
import ssl
import sys
import threading
import time
import zlib

counter_lock = threading.Lock()
requests_seen = 0
barriers = {}
barriers_lock = threading.Lock()


def barrier_for(parties):
    with barriers_lock:
        # A barrier that broke (a party never came) is replaced, so one
        # failed run does not fail the runs after it.
        if parties not in barriers or barriers[parties].broken:
            barriers[parties] = threading.Barrier(parties, timeout=10)
        return barriers[parties]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        # The handshake runs here, on the request's own thread, so a slow or
        # failing handshake never holds up the other connections.
        self.request.do_handshake()
        super().setup()

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        global requests_seen
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        path = self.path
        if path == "/count":
            with counter_lock:
                self.reply(200, str(requests_seen).encode())
            return
        with counter_lock:
            requests_seen += 1

        if path.startswith("/echo"):
            text = f"{self.command} {path}\n"
            for name, value in self.headers.items():
                text += f"{name}: {value}\n"
            self.reply(200, text.encode("utf-8", "surrogateescape") + b"\n" + body)
        elif path == "/status500":
            self.reply(500, b'{"status":500}')
        elif path == "/cut":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
        elif path == "/stall-body":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            time.sleep(3)
            self.close_connection = True
        elif path == "/stall-head":
            time.sleep(3)
            self.close_connection = True
        elif path.startswith("/chunked/"):
            remaining = int(path.split("/")[2])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            while remaining > 0:
                piece = min(remaining, 1000)
                self.wfile.write(b"%x\r\n" % piece + b"c" * piece + b"\r\n")
                remaining -= piece
            self.wfile.write(b"0\r\n\r\n")
        elif path.startswith("/bytes/"):
            self.reply(200, b"b" * int(path.split("/")[2]))
        elif path.startswith("/gzip/"):
            size = int(path.split("/")[2])
            self.reply(200, gzip.compress(b"a" * size), [("Content-Encoding", "gzip")])
        elif path.startswith("/gzip-members/"):
            size = int(path.split("/")[2])
            half = b"a" * (size // 2)
            rest = b"a" * (size - size // 2)
            self.reply(200, gzip.compress(half) + gzip.compress(rest),
                       [("Content-Encoding", "gzip")])
        elif path.startswith("/deflate/"):
            size = int(path.split("/")[2])
            self.reply(200, zlib.compress(b"d" * size), [("Content-Encoding", "deflate")])
        elif path == "/badgzip":
            self.reply(200, b"this is not gzip data", [("Content-Encoding", "gzip")])
        elif path.startswith("/redirect-to-host/"):
            port = self.server.server_address[1]
            self.reply(302, b"", [("Location", f"https://{path.split('/')[2]}:{port}/echo")])
        elif path.startswith("/barrier/"):
            try:
                barrier_for(int(path.split("/")[2])).wait()
                self.reply(200, b"met")
            except threading.BrokenBarrierError:
                self.reply(200, b"broken")
        else:
            self.reply(404, b"no such behaviour")

    do_POST = handle_any
    do_GET = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # All calls of a scrape connect at once; the default backlog of 5 would
    # drop some of the connection attempts and make them wait for a resend.
    request_queue_size = 64

    def handle_error(self, request, client_address):
        # Clients that give up (time limits, refused certificates) are expected.
        pass


def main():
    cert, key = sys.argv[1], sys.argv[2]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    # The test binary holds our standard input open; when it ends, so do we,
    # even if it never got to stop us.
    threading.Thread(target=lambda: (sys.stdin.buffer.read(), os._exit(0)),
                     daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
