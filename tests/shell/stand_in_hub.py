#!/usr/bin/env python3
"""A stand-in hub for the shutdown tests.

Usage: stand_in_hub.py MODE PORT_FILE RECORD_FILE

Listens on 127.0.0.1 on a free port and writes the port to PORT_FILE. Appends
"request <METHOD> <PATH>" for each request, "cookie <value>" after it when the
request has a Cookie header, and "TERM" on SIGTERM to RECORD_FILE. MODE decides what follows "POST /api/shutdown":
  exit-at-once  answer, then exit at once
  exit-after    answer, then exit 0.1 s later
  linger        answer, keep running
  never-answer  read the request, never answer, keep running
"""
import os
import signal
import socket
import sys
import time

mode, port_file, record_file = sys.argv[1:4]


def record(line):
    with open(record_file, "a") as f:
        f.write(line + "\n")


def on_term(signum, frame):
    record("TERM")
    os._exit(0)


signal.signal(signal.SIGTERM, on_term)

server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(8)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)

held = []
while True:
    conn, _ = server.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    request_line = data.split(b"\r\n", 1)[0].decode(errors="replace").split(" ")
    if len(request_line) < 2:
        conn.close()
        continue
    record("request %s %s" % (request_line[0], request_line[1]))
    for header in data.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]:
        name, _, value = header.decode(errors="replace").partition(":")
        if name.strip().lower() == "cookie":
            record("cookie " + value.strip())
    if mode == "never-answer":
        held.append(conn)
        continue
    body = b'{"ok":true}'
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    if mode == "exit-at-once":
        conn.close()
        sys.exit(0)
    if mode == "exit-after":
        time.sleep(0.1)
        sys.exit(0)
    held.append(conn)
