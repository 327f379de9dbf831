#!/usr/bin/env python3
"""type-text on headless sway into a GTK 3 text view: the input-method route
(the daemon as the seat's input method, no clipboard) against the paste
(another input method of the tests' own holds the seat). For 500 and 10 000
characters of mixed Chinese, emoji and ASCII, the median of N runs of the
time from the engine's start to the text in the view, and of the whole
process.

  bench_input_method.py ENGINE DESKTOP_SERVICES DESKTOP_CTL INPUT_METHOD_PEER [--runs N]

Uses the desktop tests' private-desktop starter: PYTHONPATH=tests:tests/desktop
(the bench_desktop_input_method target sets it)."""

import argparse
import os
import select
import statistics
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

ARGS = None


def text_of(chars):
    unit = "语音输入 dictation 😀 第二句，"
    return (unit * (chars // len(unit) + 1))[:chars].encode()


def next_count(view, deadline):
    """The next character count the view prints, or None at the deadline."""
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([view.stdout], [], [], left)[0]:
            return None
        chunk = os.read(view.stdout.fileno(), 1)
        if not chunk:
            return None
        line += chunk
    return int(line) if line.strip().isdigit() else next_count(view, deadline)


class Bench(unittest.TestCase):
    def test_routes(self):
        from support.processes import read_line, wait_until
        from wayland_world import PYTHON, WaylandDesktop, start
        rows = []
        for route in ("input method", "paste"):
            desktop = WaylandDesktop(self, "sway", window=False)
            if route == "paste":
                desktop.hold_input_method()
            desktop.daemon, _ = desktop.start_daemon()
            view = start(self, [PYTHON, os.path.join(HERE, "counting_view.py")], desktop.env, stdout=subprocess.PIPE)
            self.assertEqual(read_line(view, 30), "READY\n")
            state = "active" if route == "input method" else "unavailable"
            wait_until("the input method state", lambda: ("input method: " + state) in subprocess.run(
                [os.environ["DESKTOP_CTL"], "text-route"], capture_output=True, env=desktop.env,
                timeout=10).stdout.decode(), 20)
            count = 0
            for chars in (500, 10000):
                text = text_of(chars)
                arrived, whole = [], []
                for _ in range(ARGS.runs):
                    if count:
                        view.send_signal(10)  # SIGUSR1: empty the view
                        while count != 0:
                            count = next_count(view, time.monotonic() + 10)
                            self.assertIsNotNone(count, "the view was not emptied")
                    start_t = time.monotonic()
                    engine = subprocess.Popen([os.environ["ORVANE_ENGINE"], "type-text", "--send-mode", "none"],
                                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                              stderr=subprocess.PIPE, env=desktop.env)
                    engine.stdin.write(text)
                    engine.stdin.close()
                    count = chars
                    deadline = time.monotonic() + 10
                    seen = 0
                    while seen is not None and seen < count:
                        seen = next_count(view, deadline)
                        self.assertIsNotNone(seen, "the text did not arrive")
                    arrived.append((time.monotonic() - start_t) * 1000)
                    self.assertEqual(engine.wait(timeout=20), 0, engine.stderr.read())
                    whole.append((time.monotonic() - start_t) * 1000)
                    engine.stdout.close()
                    engine.stderr.close()
                rows.append((route, chars, statistics.median(arrived), statistics.median(whole)))
        print("\n%-13s %6s  %22s  %16s" % ("route", "chars", "start -> in the view ms", "whole process ms"))
        for route, chars, arrived, whole in rows:
            print("%-13s %6d  %22.1f  %16.1f" % (route, chars, arrived, whole))
        print("(median of %d runs each)" % ARGS.runs)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("engine")
    parser.add_argument("daemon")
    parser.add_argument("ctl")
    parser.add_argument("peer")
    parser.add_argument("--runs", type=int, default=20)
    ARGS = parser.parse_args()
    os.environ.update(ORVANE_ENGINE=ARGS.engine, DESKTOP_SERVICES=ARGS.daemon, DESKTOP_CTL=ARGS.ctl,
                      INPUT_METHOD_PEER=ARGS.peer)
    result = unittest.TextTestRunner(verbosity=0).run(unittest.defaultTestLoader.loadTestsFromTestCase(Bench))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
