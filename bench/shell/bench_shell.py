#!/usr/bin/env python3
"""Figures for the desktop shell, on a virtual display.

  launch: from starting OrvaneAudio, with a hub already listening, to the
          page's first request for data (its script has run): goal <= 1.5 s
          median.
  quit:   from the termination request to the application's exit, with a hub
          that the application started and that lingers after answering the
          shutdown request: goal <= 1.6 s; and with one that never answers it
          (bounded by the request's 0.7 s and the exit wait's 0.8 s).

Usage: bench_shell.py --app <OrvaneAudio.app> [--runs N]
Runs in a network namespace of its own (port 8444 is fixed) with its own
session bus, display and HOME, like the end-to-end tests.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

import shell_e2e as e2e

LINGERING_HUB = r'''
import http.server, signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_DFL)
silent = len(sys.argv) > 1 and sys.argv[1] == "silent"
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        if silent and self.path == "/api/shutdown":
            time.sleep(3600)  # never answers the shutdown request
        body = b"<html><body>lingering hub</body></html>"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = answer
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", 8444), Handler).serve_forever()
'''


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def launch_once(session):
    """Seconds from the application's start to the page's first data request."""
    resources = os.path.join(e2e.APP, "Contents", "Resources")
    hub_out = session.output_file("hub-%d.log" % len(session.processes))
    hub = session.spawn([os.path.join(resources, "runtime", "node"),
                         os.path.join(resources, "hub", "dist", "audio", "index.js")],
                        session.env(), stdout=hub_out, stderr=subprocess.STDOUT, cwd=os.path.join(resources, "hub"))
    e2e.wait_for(e2e.port_open, 10, what="the hub")
    start = time.monotonic()
    app = session.spawn([os.path.join(e2e.APP, "Contents", "MacOS", "OrvaneAudio")], session.env(),
                        stderr=subprocess.DEVNULL)
    e2e.wait_for(lambda: "request GET /api/devices" in read(hub_out.name), 30, interval=0.005, what="the page")
    elapsed = time.monotonic() - start
    app.send_signal(signal.SIGTERM)
    session.wait_application_gone(app)
    hub.kill()
    hub.wait(timeout=5)
    e2e.wait_for(lambda: not e2e.port_open(), 5, what="the port to close")
    return elapsed


def quit_once(session, app_dir):
    """Seconds from SIGTERM to the application's exit, with a lingering hub."""
    app = session.spawn([os.path.join(app_dir, "Contents", "MacOS", "OrvaneAudio")], session.env(),
                        stderr=subprocess.DEVNULL)
    e2e.wait_for(session.visible_windows, 30, what="the window")
    e2e.wait_for(e2e.port_open, 10, what="the hub")
    time.sleep(0.5)
    start = time.monotonic()
    app.send_signal(signal.SIGTERM)
    app.wait(timeout=10)
    elapsed = time.monotonic() - start
    session.wait_application_gone(app)
    e2e.wait_for(lambda: not e2e.port_open(), 5, what="the hub to be terminated")
    return elapsed


def lingering_bundle(session, mode):
    app_dir = os.path.join(session.dir, mode, "a", "b", "c", "OrvaneAudio.app")
    shutil.copytree(e2e.APP, app_dir, symlinks=True)
    script = os.path.join(session.dir, "lingering_hub.py")
    with open(script, "w") as f:
        f.write(LINGERING_HUB)
    node = os.path.join(app_dir, "Contents", "Resources", "runtime", "node")
    os.remove(node)
    with open(node, "w") as f:
        f.write("#!/bin/sh\nexec %s %s %s\n" % (sys.executable, script, mode))
    os.chmod(node, 0o755)
    return app_dir


def summary(name, values, goal):
    median = statistics.median(values)
    print("%-25s median %.3f s  min %.3f s  max %.3f s  (%d runs; goal <= %.1f s) %s" % (
        name, median, min(values), max(values), len(values), goal, "ok" if median <= goal else "OVER GOAL"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    e2e.APP = os.path.abspath(args.app)
    if not args.inner:
        e2e.isolate([os.path.abspath(__file__), "--app", e2e.APP, "--runs", str(args.runs)])
    e2e.enter_isolation()
    if e2e.port_open():
        sys.exit("port 8444 is taken by someone else")

    session = e2e.Session()
    try:
        launch_once(session)  # warm-up: font and web engine caches
        launches = [launch_once(session) for _ in range(args.runs)]
        app_dir = lingering_bundle(session, "answers")
        quits = [quit_once(session, app_dir) for _ in range(args.runs)]
        app_dir = lingering_bundle(session, "silent")
        silent_quits = [quit_once(session, app_dir) for _ in range(args.runs)]
    finally:
        session.close()
    summary("launch", launches, 1.5)
    summary("quit", quits, 1.6)
    # Not a goal of its own: the request's 0.7 s plus the exit wait's 0.8 s.
    summary("quit, hub never answers", silent_quits, 1.6)


if __name__ == "__main__":
    main()
