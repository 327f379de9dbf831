#!/usr/bin/env python3
"""Whole-process duration of `orvane-audio-engine type-text`, with and without
Return, against the fixed pauses (267 ms without Return, 364 ms with).

Runs a private desktop-services daemon and a recording focused application,
so the figures include the real round trips to the daemon. With --x11 the
daemon serves a private Xvfb display instead, a GTK 3 text view has the focus
and xclip holds the clipboard, so the figures include XTest, the CLIPBOARD
conversions and the text view's paste.

  bench_type_text.py ENGINE DESKTOP_SERVICES DESKTOP_CTL [--runs N] [--x11]
"""

import argparse
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PAUSES_MS = {"none": 35 + 12 + 220, "enter": 35 + 12 + 85 + 12 + 220}
GOAL_MS = 10


def wait_ready(proc, deadline_s=10):
    end = time.monotonic() + deadline_s
    line = b""
    while not line.endswith(b"\n"):
        left = end - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            sys.exit("no READY from %s" % proc.args[0])
        chunk = os.read(proc.stdout.fileno(), 1)
        if not chunk:
            sys.exit("%s ended early" % proc.args[0])
        line += chunk


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engine")
    parser.add_argument("daemon")
    parser.add_argument("ctl")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--x11", action="store_true")
    opts = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="bench-desktop-")
    env = dict(os.environ, DESKTOP_SERVICES_SOCKET=os.path.join(folder, "sock"))
    procs = []
    try:
        if opts.x11:
            read_end, write_end = os.pipe()
            procs.append(subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset"],
                                          pass_fds=(write_end,), stderr=subprocess.DEVNULL))
            os.close(write_end)
            if not select.select([read_end], [], [], 15)[0]:
                sys.exit("Xvfb did not start")
            env["DISPLAY"] = ":" + os.read(read_end, 16).decode().strip()
            procs.append(subprocess.Popen([opts.daemon, "--x11"], stdout=subprocess.PIPE, env=env))
            wait_ready(procs[-1])
            window = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "desktop",
                                  "gtk_text_window.py")
            procs.append(subprocess.Popen(["/usr/bin/python3", window], stdout=subprocess.PIPE, env=env))
            wait_ready(procs[-1], 20)
            # Drain the window's reports so it never blocks on a full pipe.
            threading.Thread(target=lambda p=procs[-1]: p.stdout.read(), daemon=True).start()
            subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=b"before", env=env, check=True)
        else:
            procs.append(subprocess.Popen([opts.daemon, "--test-controls"], stdout=subprocess.PIPE, env=env))
            wait_ready(procs[-1])
            subprocess.run([opts.ctl, "trust", "grant", os.path.realpath(opts.engine)], env=env, check=True)
            subprocess.run([opts.ctl, "pasteboard-write", "public.utf8-plain-text=before",
                            "public.html=<b>before</b>"], env=env, check=True)
            procs.append(subprocess.Popen([opts.ctl, "focus-recorder", "--log", os.path.join(folder, "log")],
                                          stdout=subprocess.PIPE, env=env))
            wait_ready(procs[-1])

        # On X11 the text view keeps every paste: a short text keeps its
        # layout (and the display server's work for it) from growing run by run.
        text = ("Ombrel 语音输入 " * (1 if opts.x11 else 20)).encode()
        print("type-text whole-process duration on %s, %d runs per mode (ms)" % (
            "X11 (Xvfb, GTK text view, xclip's clipboard)" if opts.x11 else "the stand-in", opts.runs))
        print("%-6s %8s %8s %8s %8s %8s %10s" % ("mode", "pauses", "min", "median", "mean", "max", "overhead"))
        for mode, pauses in PAUSES_MS.items():
            cmd = [opts.engine, "type-text", "--send-mode", mode]
            subprocess.run(cmd, input=text, capture_output=True, env=env, check=True)  # warm caches
            times = []
            for _ in range(opts.runs):
                start = time.perf_counter()
                subprocess.run(cmd, input=text, capture_output=True, env=env, check=True)
                times.append((time.perf_counter() - start) * 1000)
            median = statistics.median(times)
            print("%-6s %8d %8.1f %8.1f %8.1f %8.1f %+9.1f %s" % (
                mode, pauses, min(times), median, statistics.mean(times), max(times), median - pauses,
                "within goal" if median - pauses <= GOAL_MS else "OVER %d ms goal" % GOAL_MS))
    finally:
        for proc in reversed(procs):
            proc.terminate()
            proc.wait(timeout=5)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
