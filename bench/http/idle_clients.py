#!/usr/bin/env python3
"""Opens N keep-alive connections, makes one request on each, then holds them
open idle until killed. Prints "ready" once all have been answered."""
import resource
import signal
import socket
import sys

port, count = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

request = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    conns.append(s)
for s in conns:
    reply = b""
    while b"</html>" not in reply:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("connection closed early")
        reply += chunk
print("ready", flush=True)
signal.pause()
