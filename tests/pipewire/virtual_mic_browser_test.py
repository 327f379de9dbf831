#!/usr/bin/env python3
"""A browser's getUserMedia joining a running play-mic, as a web meeting does
each time the user unmutes: headless Chromium, on a page served from
localhost (getusermedia/), opens the virtual microphone and, at the same
moment, pw-loopback's source fed by the same writer, both by their labels,
with echo cancellation, noise suppression and gain control off. It records
each for a few seconds two ways, the track's own frames (what a WebRTC sender
takes) and through an AudioContext's AudioWorklet (the context also plays
into the default output, as a meeting plays the other side), and posts the
samples back. Six joins, each in a fresh browser, as a user who unmutes now
and then: each browser's streams change the graph's quantum as they come and
go, and a handover of the device's clock that kept the graph's lead took a
little of play-mic's written-ahead audio at every join, until after a few
every join was a hole of play-mic's 10 ms buffers.

Judged on the track's frames: a hole (1 ms or more of silence after the tone
began) that pw-loopback's recording of the same join does not show, or more
discontinuities than it shows, is a fault of ours; one join of the six may
have one (beside two busy loops one run in three has a single discontinuity
of ours alone). The worklet's recordings are printed, not judged: Chromium's
render side drops a whole 1024-frame capture buffer now and then, for
pw-loopback's source as often as for ours.

Chromium reaches the private graph through pipewire-pulse (PULSE_SERVER) at
PipeWire's stock clock settings, so its small buffers set the quantum.

Usage: virtual_mic_browser_test.py AUDIO_SERVER ENGINE HAL_WATCH PLUGINS_DIR
BROWSER_JOINS (6) sets the number of joins; each prints its figures.
"""
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import pw_harness as h
from support import processes

TOOLS = None
RATE = 48000
SECONDS = 3.5
JOINS = int(os.environ.get("BROWSER_JOINS", "6"))
PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "getusermedia")
OUR_LABEL = "Ombrel - 虚拟麦克风"
CHROMIUM = shutil.which("chromium")


def summary(heard):
    if heard is None:
        return "nothing"
    holes, breaks, lead = heard
    return "holes %s ms, %d discontinuities, %.1f ms before the tone" % ([round(x, 1) for x in holes], breaks, lead)


class PageServer:
    """The page and its worklet on a free loopback port, and what the page
    posts back: the inputs it saw, each recording's samples, what our track
    said of itself, or its error."""

    def __init__(self, plan):
        self.posted = {}
        self.changed = threading.Condition()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/plan":
                    self._answer(json.dumps(plan).encode(), "application/json")
                    return
                name = {"/": "index.html", "/recorder.js": "recorder.js"}.get(self.path)
                if name is None:
                    self.send_error(404)
                    return
                with open(os.path.join(PAGE_DIR, name), "rb") as f:
                    self._answer(f.read(), "text/html" if name.endswith(".html") else "text/javascript")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with owner.changed:
                    owner.posted[self.path] = body
                    owner.changed.notify_all()
                self._answer(b"", "text/plain")

            def _answer(self, body, kind):
                self.send_response(200)
                self.send_header("Content-Type", kind + "; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def wait_for(self, paths, seconds):
        """What the page posted at every one of paths, or None after the
        deadline; an error the page posted ends the wait at once."""
        end = time.monotonic() + seconds
        with self.changed:
            while not all(p in self.posted for p in paths):
                left = end - time.monotonic()
                if "/error" in self.posted or left <= 0:
                    return None
                self.changed.wait(left)
            return [self.posted[p] for p in paths]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def chromium(url, env, profile, log):
    """Headless Chromium on url, in a process group of its own (it forks a
    dozen helpers), killed with the thread that started it."""
    argv = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--use-fake-ui-for-media-stream",
            "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")  # its sandbox refuses to run as root
    return processes.start(argv + [url], env, own_group=True, with_starter=True, stdin=subprocess.DEVNULL,
                           stdout=log, stderr=log)


@unittest.skipUnless(CHROMIUM, "chromium is not installed (scripts/deps/pipewire.txt lists it)")
class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.pw, self.server = h.graph_with_server(self, TOOLS)

    def record_in_chromium(self):
        """One headless Chromium recording both sources both ways:
        {(name, path): pcm}, and what the page said of our track."""
        page = PageServer({"seconds": SECONDS, "rate": RATE,
                           "wanted": {"ours": OUR_LABEL, "loop": h.LOOP_SOURCE_NAME}})
        self.addCleanup(page.close)
        profile = tempfile.mkdtemp(prefix="chromium-profile-")
        self.addCleanup(shutil.rmtree, profile, True)
        log_path = os.path.join(profile, "chromium.log")
        with open(log_path, "wb") as log:
            browser = chromium(page.url, self.server.env, profile, log)
        keys = [(name, path) for name in ("ours", "loop") for path in ("track", "worklet")]
        try:
            got = page.wait_for(["/result/%s/%s" % k for k in keys] + ["/info/ours"], 45)
        finally:
            processes.stop(browser, signal.SIGTERM, grace=3)
        if got is None:
            with open(log_path, "rb") as f:
                tail = f.read().decode(errors="replace")[-3000:]
            self.fail("the page posted no recordings: error %r, inputs %r; chromium's log: %s" % (
                page.posted.get("/error"), page.posted.get("/devices"), tail))
        return dict(zip(keys, got)), json.loads(got[-1])

    def test_getusermedia_joins_hear_the_tone_whole(self):
        feeders = h.tone_beside_loopback(self, self.server, TOOLS.engine, RATE)
        faults = []
        for join in range(JOINS):
            pcm, info = self.record_in_chromium()
            heard = {k: h.holes_and_breaks(v, RATE) for k, v in pcm.items()}
            figures = "join %d (load %.1f): %s; our track: %s" % (
                join, os.getloadavg()[0], "; ".join("%s %s: %s" % (name, path, summary(heard[name, path]))
                                                   for name, path in sorted(heard)), info["settings"])
            print(figures, flush=True)
            mine, loop = heard["ours", "track"], heard["loop", "track"]
            self.assertIsNotNone(mine, "Chromium heard nothing of ours: " + figures)
            self.assertGreater(len(pcm["ours", "track"]) / 2 / RATE - mine[2] / 1000, 2.5,
                               "the tone was heard for too short a time: " + figures)
            # pw-loopback's source now and then gives a browser's stream
            # nothing at all; ours is then held against no hole.
            if loop is None:
                print("pw-loopback's side: %s" % "; ".join("%s %s %s" % (p.proc.args[0], p.proc.poll(), p.stderr.text()[-300:])
                                                          for p in feeders[1:]), flush=True)
                loop = ([], mine[1], 0.0)
            if (mine[0] and not loop[0]) or mine[1] > loop[1]:
                faults.append(figures)
        self.assertLessEqual(len(faults), 1, "holes or discontinuities of ours alone:\n" + "\n".join(faults))

if __name__ == "__main__":
    TOOLS = h.Tools(*sys.argv[1:5])
    del sys.argv[1:5]
    unittest.main(verbosity=2)
