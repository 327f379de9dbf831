#!/usr/bin/env python3
"""Whole-process duration of `orvane-audio-engine type-text`, with and without
Return, against the fixed pauses (267 ms without Return, 364 ms with).

Runs a private desktop-services daemon and a recording focused application,
so the figures include the real round trips to the daemon. With --x11 the
daemon serves a private Xvfb display instead, a GTK 3 text view has the focus
and xclip holds the clipboard, so the figures include XTest, the CLIPBOARD
conversions and the text view's paste. With --wayland gnome|sway it serves a
private headless mutter (its own session bus) or sway instead, with a native
Wayland GTK 3 text view and another program's clipboard set through the
compositor. With --terminal a terminal (a raw-mode reader inside it) has
the focus instead of the text view: xterm on X11, gnome-terminal on GNOME,
foot on sway.

With --hold-seat (sway) an input method of the tests' own holds the seat,
so the paste serves instead of the daemon's input-method route.

  bench_type_text.py ENGINE DESKTOP_SERVICES DESKTOP_CTL [--runs N] [--terminal]
                     [--x11 | --wayland gnome|sway [--hold-seat INPUT_METHOD_PEER]]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from support.processes import read_line, stop
from support.wayland import WaylandWorld
from support.xvfb import Xvfb

PAUSES_MS = {"none": 35 + 12 + 220, "enter": 35 + 12 + 85 + 12 + 220}
GOAL_MS = 10


def wait_ready(proc, deadline_s=10):
    if read_line(proc, deadline_s) is None:
        sys.exit("no READY from %s" % proc.args[0])


# Inside a terminal: reads every byte raw and keeps none, so the terminal
# never fills up.
RAW_READER = "import os, sys, tty; tty.setraw(0); print(flush=True)\nwhile os.read(0, 65536): pass"
TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "desktop")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engine")
    parser.add_argument("daemon")
    parser.add_argument("ctl")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--x11", action="store_true")
    parser.add_argument("--wayland", choices=("gnome", "sway"))
    parser.add_argument("--terminal", action="store_true")
    # sway: an input method of the tests' own holds the seat first, so the
    # paste serves rather than the daemon's input-method route.
    parser.add_argument("--hold-seat", metavar="INPUT_METHOD_PEER")
    opts = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="bench-desktop-")
    env = dict(os.environ, DESKTOP_SERVICES_SOCKET=os.path.join(folder, "sock"))
    procs = []
    services = []
    try:
        if opts.wayland:
            world = WaylandWorld(opts.wayland, display="wl-bench", prefix="bench-wayland-")
            services.append(world)
            env = dict(world.env, DESKTOP_SERVICES_SOCKET=env["DESKTOP_SERVICES_SOCKET"])
            private = os.path.join(folder, "private")
            os.mkdir(private, 0o700)
            env["DESKTOP_SERVICES_SOCKET"] = os.path.join(private, "sock")
            if opts.hold_seat:
                procs.append(subprocess.Popen([opts.hold_seat, "hold"], stdout=subprocess.PIPE, env=env))
                wait_ready(procs[-1], 20)
            procs.append(subprocess.Popen([opts.daemon], stdout=subprocess.PIPE, env=env))
            wait_ready(procs[-1], 20)
            if opts.terminal:
                # gnome-terminal on GNOME (its server started by the session
                # bus, with accessibility, which tells the daemon a terminal
                # has the focus), foot on sway.
                if opts.wayland == "gnome":
                    subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o",
                                    "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.UpdateActivationEnvironment",
                                    "{'NO_AT_BRIDGE': '0', 'LANG': 'C.UTF-8'}"], env=env, check=True,
                                   capture_output=True, timeout=10)
                    env = dict(env, NO_AT_BRIDGE="0", LANG="C.UTF-8")
                    terminal = ["gnome-terminal", "--wait", "--"]
                else:
                    terminal = ["foot", "-e"]
                procs.append(subprocess.Popen([*terminal, "/usr/bin/python3", "-c", RAW_READER], env=env,
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            else:
                procs.append(subprocess.Popen(["/usr/bin/python3", os.path.join(TESTS, "gtk_text_window.py")],
                                              stdout=subprocess.PIPE, env=env))
                wait_ready(procs[-1], 30)
                threading.Thread(target=lambda p=procs[-1]: p.stdout.read(), daemon=True).start()
            if opts.wayland == "gnome":
                procs.append(subprocess.Popen(["/usr/bin/python3", os.path.join(TESTS, "mutter_clipboard.py"), "own",
                                               "text/plain;charset=utf-8", "before"], stdout=subprocess.PIPE, env=env))
                wait_ready(procs[-1], 20)
            else:
                subprocess.run(["wl-copy", "-t", "text/plain;charset=utf-8", "before"], env=env, check=True)
        elif opts.x11:
            xvfb = Xvfb("1280x1024x24")  # Xvfb's own default screen
            services.append(xvfb)
            env["DISPLAY"] = xvfb.display
            procs.append(subprocess.Popen([opts.daemon, "--x11"], stdout=subprocess.PIPE, env=env))
            wait_ready(procs[-1])
            window = os.path.join(TESTS, "gtk_text_window.py")
            if opts.terminal:
                # Reads every byte raw and keeps none, so the terminal never fills up.
                procs.append(subprocess.Popen(["xterm", "-u8", "-e", "/usr/bin/python3", "-c", RAW_READER],
                                              env=dict(env, LC_ALL="C.UTF-8")))
                subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--class", "XTerm", "windowfocus",
                                "--sync"], env=env, check=True, timeout=30, stdout=subprocess.DEVNULL)
            else:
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
        text = ("Ombrel 语音输入 " * (1 if opts.x11 or opts.wayland else 20)).encode()
        where = {"gnome": "GNOME (headless mutter, %s, remote-desktop clipboard)",
                 "sway": "wlroots (headless sway, %s, wl-copy's clipboard)"}.get(opts.wayland)
        if where:
            where %= {"gnome": "gnome-terminal", "sway": "foot"}[opts.wayland] if opts.terminal else "Wayland GTK text view"
        print("type-text whole-process duration on %s, %d runs per mode (ms)" % (
            where or ("X11 (Xvfb, %s, xclip's clipboard)" % ("xterm" if opts.terminal else "GTK text view")
                      if opts.x11 else "the stand-in"), opts.runs))
        print("%-6s %8s %8s %8s %8s %8s %10s" % ("mode", "pauses", "min", "median", "mean", "max", "overhead"))
        for mode, pauses in PAUSES_MS.items():
            cmd = [opts.engine, "type-text", "--send-mode", mode]
            # Warm caches; a terminal just started may not have the focus yet.
            deadline = time.monotonic() + 30
            while subprocess.run(cmd, input=text, capture_output=True, env=env).returncode != 0:
                if time.monotonic() > deadline:
                    sys.exit("type-text does not reach the focused window")
                time.sleep(0.5)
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
            stop(proc)
        for service in reversed(services):
            service.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
