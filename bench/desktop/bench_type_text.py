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
compositor. With --x11 --terminal an xterm (a raw-mode reader inside it)
has the focus instead of the text view.

  bench_type_text.py ENGINE DESKTOP_SERVICES DESKTOP_CTL [--runs N] [--x11 [--terminal] | --wayland gnome|sway]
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


TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "desktop")


def wait_for(what, predicate, seconds=60):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            sys.exit("%s did not start" % what)
        time.sleep(0.05)


def start_wayland(kind, folder, env, procs):
    """A headless compositor in a runtime folder of its own; sets env for it."""
    runtime = os.path.join(folder, "runtime")
    os.mkdir(runtime, 0o700)
    os.chmod(folder, 0o755)
    env.update(XDG_RUNTIME_DIR=runtime, GDK_BACKEND="wayland", NO_AT_BRIDGE="1")
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if kind == "gnome":
        bus = os.path.join(runtime, "bus")
        env.update(DBUS_SESSION_BUS_ADDRESS="unix:path=" + bus, WAYLAND_DISPLAY="wl-bench")
        procs.append(subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus],
                                      env=env, **quiet))
        wait_for("the session bus", lambda: os.path.exists(bus))
        procs.append(subprocess.Popen(["mutter", "--headless", "--wayland", "--no-x11", "--wayland-display=wl-bench",
                                       "--virtual-monitor", "1024x768"], env=env, **quiet))
        wait_for("mutter", lambda: b"true" in subprocess.run(
            ["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
             "org.freedesktop.DBus.NameHasOwner", "org.gnome.Mutter.RemoteDesktop"], capture_output=True,
            env=env).stdout)
    else:
        config = os.path.join(folder, "sway.conf")
        with open(config, "w") as f:
            f.write("output HEADLESS-1 resolution 1024x768\n")
        os.chmod(config, 0o644)
        args = ["sway", "-c", config]
        if os.geteuid() == 0:  # sway will not run as root
            os.chown(runtime, 65534, 65534)
            args = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + args
        procs.append(subprocess.Popen(args, env=dict(env, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1",
                                                     WLR_RENDERER="pixman", HOME=folder), **quiet))

        def socket():
            names = [n for n in os.listdir(runtime) if n.startswith("wayland-") and "." not in n]
            return names[0] if names else None

        wait_for("sway", socket)
        env["WAYLAND_DISPLAY"] = socket()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engine")
    parser.add_argument("daemon")
    parser.add_argument("ctl")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--x11", action="store_true")
    parser.add_argument("--wayland", choices=("gnome", "sway"))
    parser.add_argument("--terminal", action="store_true")
    opts = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="bench-desktop-")
    env = dict(os.environ, DESKTOP_SERVICES_SOCKET=os.path.join(folder, "sock"))
    procs = []
    try:
        if opts.wayland:
            start_wayland(opts.wayland, folder, env, procs)
            private = os.path.join(folder, "private")
            os.mkdir(private, 0o700)
            env["DESKTOP_SERVICES_SOCKET"] = os.path.join(private, "sock")
            procs.append(subprocess.Popen([opts.daemon], stdout=subprocess.PIPE, env=env))
            wait_ready(procs[-1], 20)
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
            if opts.terminal:
                # Reads every byte raw and keeps none, so the terminal never fills up.
                reader = "import os, sys, tty; tty.setraw(0); print(flush=True)\nwhile os.read(0, 65536): pass"
                procs.append(subprocess.Popen(["xterm", "-u8", "-e", "/usr/bin/python3", "-c", reader],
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
        where = {"gnome": "GNOME (headless mutter, Wayland GTK text view, remote-desktop clipboard)",
                 "sway": "wlroots (headless sway, Wayland GTK text view, wl-copy's clipboard)"}.get(opts.wayland)
        print("type-text whole-process duration on %s, %d runs per mode (ms)" % (
            where or ("X11 (Xvfb, %s, xclip's clipboard)" % ("xterm" if opts.terminal else "GTK text view")
                      if opts.x11 else "the stand-in"), opts.runs))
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
