#!/usr/bin/env python3
"""Memory of the desktop shell as a user has it: OrvaneAudio, the web
engine's processes and the hub it starts (the desktop services daemon on its
own line), as proportional set size (PSS, from /proc/<pid>/smaps_rollup), on
a virtual display.

  start:  from launching the desktop entry (`gio launch`) to the window on
          the screen and to the page's first data request.
  load:   PSS once the page has loaded and settled: goal <= 250 MB.
  use:    PSS after --minutes of scripted use (the page reloaded, the window
          hidden and shown, the devices asked for, every few seconds): goal
          <= 20 MB above the figure after load.

Usage: bench_memory.py --app <OrvaneAudio.app> [--minutes M]
Runs in a network namespace of its own (port 8444 is fixed) with its own
session bus, display and HOME, like the end-to-end tests.
"""
import argparse
import os
import re
import subprocess
import sys
import time

import shell_e2e as e2e

LOAD_GOAL_MB = 250
GROWTH_GOAL_MB = 20


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def pss_kib(pid):
    for line in read("/proc/%d/smaps_rollup" % pid).splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return 0


def private_kib(pid):
    """The pages this process has written and no other maps (Private_Dirty:
    its heaps, stacks and caches). Unlike PSS, and unlike all its private
    pages, these do not move when other programs on the machine that map the
    same libraries start or end."""
    for line in read("/proc/%d/smaps_rollup" % pid).splitlines():
        if line.startswith("Private_Dirty:"):
            return int(line.split()[1])
    return 0


def descendants(root):
    """The pids under `root`, with their program names."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = read("/proc/%s/stat" % entry)
            if stat:
                name = stat[stat.index("(") + 1:stat.rindex(")")]
                children.setdefault(int(stat.rsplit(")", 1)[1].split()[1]), []).append((int(entry), name))
    found, todo = [], [root]
    while todo:
        for pid, name in children.get(todo.pop(), []):
            found.append((pid, name))
            todo.append(pid)
    return found


def memory(app_pid):
    """PSS in MB per part: the shell, the web engine, the hub, the desktop services."""
    parts = {"shell": pss_kib(app_pid), "web engine": 0, "hub": 0, "desktop services": 0,
             "private": private_kib(app_pid)}
    for pid, name in descendants(app_pid):
        part = ("web engine" if name.startswith("WebKit") else "hub" if "node" in name
                # the kernel keeps 15 characters of the name
                else "desktop services" if name.startswith("desktop-servic") else None)
        if part:
            parts[part] += pss_kib(pid)
            if part != "desktop services":
                parts["private"] += private_kib(pid)
    return {k: v / 1024.0 for k, v in parts.items()}


def total(parts):
    return parts["shell"] + parts["web engine"] + parts["hub"]


def show(label, parts):
    print("%-24s shell+web+hub %6.1f MB PSS, %6.1f MB private dirty  (PSS: shell %.1f, web engine %.1f, hub %.1f; "
          "desktop services %.1f)" % (label, total(parts), parts["private"], parts["shell"], parts["web engine"],
                                      parts["hub"], parts["desktop services"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    e2e.APP = os.path.abspath(args.app)
    if not args.inner:
        e2e.isolate([os.path.abspath(__file__), "--app", e2e.APP, "--minutes", str(args.minutes)])
    e2e.enter_isolation()
    if e2e.port_open():
        sys.exit("port 8444 is taken by someone else")

    session = e2e.Session()
    try:
        env = session.env()
        # A desktop entry like the installed one, naming this bundle.
        applications = os.path.join(session.home, ".local", "share", "applications")
        os.makedirs(applications)
        entry = os.path.join(applications, "com.orvaneworks.OrvaneAudio.desktop")
        with open(entry, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Ombrel\nExec=%s\nTerminal=false\n"
                    % os.path.join(e2e.APP, "Contents", "MacOS", "OrvaneAudio"))
        hub_log = os.path.join(session.home, ".local", "state", "Kalvun", "hub.log")
        start = time.monotonic()
        subprocess.run(["gio", "launch", entry], env=env, check=True, timeout=30)
        e2e.wait_for(session.visible_windows, 30, interval=0.005, what="the window")
        window_s = time.monotonic() - start
        e2e.wait_for(lambda: "request GET /api/devices" in read(hub_log), 30, interval=0.005, what="the page")
        page_s = time.monotonic() - start
        print("start from the desktop entry: window %.2f s, page %.2f s" % (window_s, page_s))

        # The application of this session: the owner of its name on this session's bus.
        owner = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                e2e.APPLICATION_ID], capture_output=True, text=True, env=env, timeout=10).stdout
        app_pid = int(re.search(r"uint32 (\d+)", owner).group(1))
        time.sleep(10)  # the page settles
        after_load = memory(app_pid)
        show("after load", after_load)

        def action(name):
            subprocess.run(["gdbus", "call", "--session", "--dest", e2e.APPLICATION_ID, "--object-path",
                            "/com/orvaneworks/OrvaneAudio", "--method", "org.gtk.Actions.Activate", name, "[]",
                            "{}"], env=env, capture_output=True, timeout=10)
        deadline = time.monotonic() + args.minutes * 60
        step = 0
        next_report = time.monotonic() + 60
        while time.monotonic() < deadline:
            step += 1
            action("reloadWebView" if step % 3 == 0 else "hideMainWindow" if step % 3 == 1 else "showMainWindow")
            time.sleep(4)
            if time.monotonic() >= next_report:
                show("after %d min" % round((time.monotonic() - (deadline - args.minutes * 60)) / 60),
                     memory(app_pid))
                next_report += 60
        after_use = memory(app_pid)
        show("after %.0f min of use" % args.minutes, after_use)
        growth = total(after_use) - total(after_load)
        print("load %.1f MB (goal <= %d MB) %s; growth %+.1f MB (goal <= +%d MB) %s" % (
            total(after_load), LOAD_GOAL_MB, "ok" if total(after_load) <= LOAD_GOAL_MB else "OVER GOAL",
            growth, GROWTH_GOAL_MB, "ok" if growth <= GROWTH_GOAL_MB else "OVER GOAL"))
        subprocess.run(["kill", "-TERM", str(app_pid)])
        e2e.wait_for(lambda: not e2e.pid_alive(app_pid), 10, what="the application to quit")
    finally:
        session.close()


if __name__ == "__main__":
    main()
