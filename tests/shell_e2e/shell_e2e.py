#!/usr/bin/env python3
"""End-to-end tests of OrvaneAudio: the real application bundle and the
reference hub, in a real window on a virtual display.

Each test runs in a network namespace of its own (so the fixed hub port 8444
is private to it) and a mount namespace with a private X socket directory, on
its own Xvfb display, with its own session bus and its own HOME, and cleans
all of it up even when it fails. Every wait has a
deadline.

Usage: shell_e2e.py --app <OrvaneAudio.app> [unittest arguments]
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from support.isolation import loopback_up, may_unshare, private_x_sockets, run_with_session_bus
from support.processes import wait_until
from support.xvfb import Xvfb

HERE = os.path.dirname(os.path.abspath(__file__))
APP = None  # the built OrvaneAudio.app, set from the command line
CLOSE_WINDOW = None  # the close_window helper, when given
SESSION_MANAGER = None  # the session_manager helper, when given
HUB_PORT = 8444
APPLICATION_ID = "com.orvaneworks.OrvaneAudio"
FAILED_TO_LOCATE = "Failed to locate bundled runtime or ORVANE_PROJECT_ROOT.\n"
LIGHT = (245, 245, 247)
DARK = (9, 9, 11)
MESSAGE_CARD = (255, 244, 229)  # the card of the shell's own message page, light
RED = (255, 0, 0)


def wait_for(condition, timeout, interval=0.05, what="condition"):
    return wait_until(what, condition, timeout, interval)


def port_open(port=HUB_PORT):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie still answers signal 0; look at its state.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def log_times(text, pattern):
    """ISO timestamps (as seconds) of the hub log lines matching pattern."""
    times = []
    for line in text.splitlines():
        m = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:(\d\d\.\d+))Z (.*)", line)
        if m and re.search(pattern, m.group(3)):
            hms = m.group(1)[11:]
            h, mi, s = hms.split(":")
            times.append(int(h) * 3600 + int(mi) * 60 + float(s))
    return times


def assert_text_lands(test, session, engine, env, text):
    """The engine, as the hub runs it, answers the accessibility check granted
    and types `text` into a GTK text view of `session`'s display."""
    result = subprocess.run([engine, "check-accessibility"], capture_output=True, env=env, timeout=30)
    test.assertEqual((result.returncode, result.stdout, result.stderr), (0, b'{"granted":true}\n', b""))
    view = session.spawn(["/usr/bin/python3", os.path.join(HERE, "..", "desktop", "gtk_text_window.py")],
                         env, stdout=subprocess.PIPE, text=True)
    try:
        test.assertEqual(view.stdout.readline(), "READY\n")
        result = subprocess.run([engine, "type-text", "--send-mode", "none"], input=text.encode(),
                                capture_output=True, env=env, timeout=30)
        test.assertEqual((result.returncode, result.stderr), (0, b""))
        landed = ""
        deadline = time.monotonic() + 10
        while landed != text and time.monotonic() < deadline:
            line = view.stdout.readline()
            if not line:
                break
            landed = json.loads(line)
        test.assertEqual(landed, text)
    finally:
        view.terminate()
        view.wait(timeout=10)
        view.stdout.close()


def screen(size):
    """Runs the test on a virtual screen of this size ("WIDTHxHEIGHT")."""
    def mark(test):
        test.screen = size
        return test
    return mark


class Session:
    """A virtual display plus a scratch HOME; the test's processes live here."""

    def __init__(self, screen="1280x800"):
        self.screen = screen
        self.dir = tempfile.mkdtemp(prefix="orvane-e2e-")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)
        # The session's runtime folder, where the desktop services' socket lives.
        self.runtime = os.path.join(self.dir, "run")
        os.makedirs(self.runtime, mode=0o700)
        self.processes = []
        self.files = []
        self.extra_pids = []  # processes started by others (a hub started by the application)
        # Its own display (support.xvfb starts afresh when the one Xvfb
        # reports does not answer).
        self.server = Xvfb(self.screen + "x24")
        self.xvfb, self.display = self.server.proc, self.server.display

    def env(self, **extra):
        env = dict(os.environ)
        for name in ("ORVANE_PROJECT_ROOT", "ORVANE_DATA_DIR", "GTK_THEME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                     "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
            env.pop(name, None)
        for name in ("DESKTOP_SERVICES_SOCKET", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        env.update(DISPLAY=self.display, HOME=self.home, NO_AT_BRIDGE="1", XDG_RUNTIME_DIR=self.runtime)
        env.update(extra)
        return env

    def output_file(self, name):
        f = open(os.path.join(self.dir, name), "w")
        self.files.append(f)
        return f

    def spawn(self, argv, env, **kwargs):
        process = subprocess.Popen(argv, env=env, **kwargs)
        self.processes.append(process)
        return process

    def x(self, *args):
        # A busy X server can stall a query; the callers poll with deadlines
        # of their own, so a stalled query counts as an empty answer.
        try:
            return subprocess.run(["xdotool", *args], env=self.env(), capture_output=True, text=True,
                                  timeout=10).stdout
        except subprocess.TimeoutExpired:
            return ""

    def application_registered(self):
        """Whether an OrvaneAudio instance owns its name on the session bus."""
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                              APPLICATION_ID], env=self.env(), capture_output=True, text=True, timeout=10).stdout
        return "true" in out

    def wait_application_gone(self, process):
        """Waits for an application process to end and for the bus to notice:
        a launch before then would find the old instance's name and hand over
        to it instead of starting."""
        code = process.wait(timeout=10)
        wait_for(lambda: not self.application_registered(), 10, what="the bus name to be released")
        return code

    def visible_windows(self):
        return self.x("search", "--onlyvisible", "--name", "^Ombrel$").split()

    def window_geometry(self, window):
        out = self.x("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def minimum_size(self, window):
        """The minimum size the window asks the window manager for, or None."""
        out = subprocess.run(["xprop", "-id", window, "WM_NORMAL_HINTS"], env=self.env(), capture_output=True,
                             text=True, timeout=10).stdout
        m = re.search(r"minimum size: (\d+) by (\d+)", out)
        return (int(m.group(1)), int(m.group(2))) if m else None

    def pixel(self, x, y):
        shot = os.path.join(self.dir, "shot.png")
        subprocess.run(["import", "-window", "root", shot], env=self.env(), check=True, timeout=20)
        out = subprocess.run(["convert", shot, "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                             capture_output=True, text=True, check=True, timeout=20).stdout
        m = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
        return tuple(int(v) for v in m.groups())

    def close(self):
        # Terminate first: an application quits through its shutdown path and
        # takes the hub it started with it. Whatever remains is killed.
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
        for process in reversed(self.processes):
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=5)
        for pid in self.extra_pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.server.kill()
        self.server.close()
        for f in self.files:
            f.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class ShellTest(unittest.TestCase):
    def setUp(self):
        self.session = Session(getattr(getattr(self, self._testMethodName), "screen", "1280x800"))
        self.addCleanup(self.session.close)

    # ---- fixtures ----

    def copy_app(self, runtime_wrapper=True, with_runtime=True, under=None, interpreter="/usr/bin/env python3"):
        """A copy of the bundle, in a place whose fourth ancestor (`under`, by
        default a fresh directory) holds no package.json. The runtime becomes
        a wrapper that records how it was started (argv, cwd, environment,
        pid) and then runs the real node."""
        app = os.path.join(under or self.session.dir, "a", "b", "c", "OrvaneAudio.app")
        shutil.copytree(APP, app, symlinks=True)
        node = os.path.join(app, "Contents", "Resources", "runtime", "node")
        real_node = os.path.realpath(os.path.join(APP, "Contents", "Resources", "runtime", "node"))
        os.remove(node)
        if with_runtime and runtime_wrapper:
            self.launch_record = os.path.join(self.session.dir, "launch.json")
            with open(node, "w") as f:
                f.write("#!" + interpreter + "\n"
                        "import json, os, sys, time\n"
                        "json.dump({'argv': sys.argv, 'cwd': os.getcwd(), 'env': dict(os.environ), 'pid': os.getpid()},\n"
                        "          open(%r, 'w'))\n"
                        "time.sleep(float(os.environ.get('HUB_START_DELAY', '0')))\n"
                        "os.execv(%r, [%r] + sys.argv[1:])\n" % (self.launch_record, real_node, real_node))
            os.chmod(node, 0o755)
        elif with_runtime:
            os.symlink(real_node, node)
        return app

    def tearDown(self):
        # Whatever a test does, the application never warns about its own
        # use of GTK.
        for path in getattr(self, "app_stderr_files", []):
            self.assertNotRegex(self.read(path), r"Gtk-(CRITICAL|WARNING)", path)

    def start_app(self, app, **env):
        executable = os.path.join(app, "Contents", "MacOS", "OrvaneAudio")
        name = "app-stderr-%d.txt" % len(self.session.processes)
        self.app_stderr = os.path.join(self.session.dir, name)
        self.app_stderr_files = getattr(self, "app_stderr_files", []) + [self.app_stderr]
        return self.session.spawn([executable], self.session.env(**env), stdout=subprocess.DEVNULL,
                                  stderr=self.session.output_file(name))

    def start_hub(self):
        """A hub started by hand before the application."""
        resources = os.path.join(APP, "Contents", "Resources")
        self.hub_output = os.path.join(self.session.dir, "manual-hub.log")
        hub = self.session.spawn([os.path.join(resources, "runtime", "node"),
                                  os.path.join(resources, "hub", "dist", "audio", "index.js")],
                                 self.session.env(), stdout=self.session.output_file("manual-hub.log"),
                                 stderr=subprocess.STDOUT,
                                 cwd=os.path.join(resources, "hub"))
        wait_for(port_open, 10, what="the manual hub")
        return hub

    def start_app_and_its_hub(self, app_dir):
        """Starts a copied bundle and waits for the page from the hub it
        starts. Returns the application, the hub's pid (killed at the end if
        still there) and the length of hub.log before the start."""
        log_before = len(self.read(self.hub_log_path()))
        app = self.start_app(app_dir)
        self.wait_window()
        wait_for(lambda: "request GET /" in self.read(self.hub_log_path())[log_before:], 20,
                 what="the page request in hub.log")
        with open(self.launch_record) as f:
            hub_pid = json.load(f)["pid"]
        self.session.extra_pids.append(hub_pid)
        return app, hub_pid, log_before

    def hub_log_path(self):
        return os.path.join(self.session.home, ".local", "state", "Kalvun", "hub.log")

    def read(self, path):
        try:
            with open(path) as f:
                return f.read()
        except OSError:
            return ""

    def assert_page_is_served(self, hub_log):
        """The page's first request to /api has been answered, not refused:
        the shell handed the page the hub's secret."""
        wait_for(lambda: "request GET /api/devices" in self.read(hub_log), 20, what="the page's device request")
        self.assertNotIn("refused", self.read(hub_log))

    def wait_window(self, timeout=30):
        try:
            return wait_for(self.session.visible_windows, timeout, what="a visible window")[0]
        except AssertionError as error:
            alive = [p.args[0] for p in self.session.processes if p.poll() is None]
            raise AssertionError("%s; still running: %r; application's standard error: %r" % (
                error, alive, self.read(getattr(self, "app_stderr", ""))))

    def quit_app(self, app_process):
        app_process.send_signal(signal.SIGTERM)
        return self.session.wait_application_gone(app_process)

    # ---- tests ----

    def test_existing_hub_is_used_and_left_running(self):
        hub = self.start_hub()
        app = self.start_app(APP)
        window = self.wait_window()
        wait_for(lambda: "request GET /" in self.read(self.hub_output), 20, what="the page request")
        self.assert_page_is_served(self.hub_output)
        # 94 % of the 1280 x 800 screen (no panels here), centred.
        self.assertEqual(self.session.window_geometry(window), ((1280 - 1203) // 2, (800 - 752) // 2, 1203, 752))
        self.assertEqual(self.session.minimum_size(window), (820, 620))
        # The application's icon for title and task bars, in every size the package installs.
        icons = subprocess.run(["xprop", "-len", "1000000", "-id", window, "_NET_WM_ICON"], env=self.session.env(), capture_output=True,
                               text=True, timeout=20).stdout
        self.assertEqual(re.findall(r"Icon \((\d+) x (\d+)\)", icons), [("48", "48"), ("256", "256")])
        self.assertFalse(os.path.exists(self.hub_log_path()), "no hub log is opened for a hub already running")
        self.assertEqual(self.quit_app(app), 0)
        time.sleep(0.3)
        self.assertIsNone(hub.poll(), "a hub that was running before is never stopped")
        self.assertNotIn("/api/shutdown", self.read(self.hub_output))
        # The shell's own failure lines; the web engine may add its own noise.
        self.assertNotRegex(self.read(self.app_stderr), r"(?m)^Failed to (launch|locate)")

    def test_hub_is_started_from_the_bundle_and_stopped_on_quit(self):
        app_dir = self.copy_app()
        app = self.start_app(app_dir, ORVANE_PROJECT_ROOT="/inherited/root")
        self.wait_window()
        wait_for(lambda: "request GET /" in self.read(self.hub_log_path()), 20, what="the page request in hub.log")
        self.assert_page_is_served(self.hub_log_path())

        with open(self.launch_record) as f:
            record = json.load(f)
        self.session.extra_pids.append(record["pid"])
        resources = os.path.join(app_dir, "Contents", "Resources")
        hub_dir = os.path.join(resources, "hub")
        self.assertEqual(record["argv"][1:], [os.path.join(hub_dir, "dist", "audio", "index.js")])
        self.assertEqual(record["cwd"], hub_dir)
        env = record["env"]
        self.assertEqual(env["ORVANE_PROJECT_ROOT"], hub_dir)
        self.assertEqual(env["ORVANE_WEB_DIR"], os.path.join(hub_dir, "web"))
        self.assertEqual(env["ORVANE_DATA_DIR"],
                         os.path.join(self.session.home, ".local", "share", "Kalvun"))
        self.assertEqual(env["ORVANE_AUDIO_ENGINE_BIN"], os.path.join(resources, "bin", "orvane-audio-engine"))
        self.assertEqual(env["PATH"], "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:" +
                         os.environ.get("PATH", ""))
        self.assertTrue(os.path.isdir(env["ORVANE_DATA_DIR"]))

        # Quit through the menu's key (Ctrl+Q) in the focused window.
        window = self.session.visible_windows()[0]
        self.session.x("windowfocus", "--sync", window)
        self.session.x("key", "--clearmodifiers", "ctrl+q")
        self.assertEqual(self.session.wait_application_gone(app), 0)
        self.assertIn("request POST /api/shutdown", self.read(self.hub_log_path()))
        wait_for(lambda: not pid_alive(record["pid"]), 3, what="the hub to end")
        self.assertFalse(port_open())

    def test_late_hub_gets_its_page_load_soon_after_it_answers(self):
        app = self.start_app(self.copy_app(), HUB_START_DELAY="3")
        # The window is shown in the same main-loop turn that issues the page
        # load, so its appearance (wall clock, as the hub's log) marks the load.
        self.wait_window(timeout=30)
        shown = time.time()
        wait_for(lambda: "listening on" in self.read(self.hub_log_path()), 10, what="the hub's start line")
        hms = time.strftime("%H:%M:%S", time.gmtime(shown)).split(":")
        shown_of_day = int(hms[0]) * 3600 + int(hms[1]) * 60 + int(hms[2]) + (shown % 1)
        listening = log_times(self.read(self.hub_log_path()), r"listening on")[0]
        # Probes are 0.2 s apart (their pauses are checked headless); the
        # margin here is for a loaded machine and the window polling, and
        # still tells a load at the next probe from one after the wait ran out.
        self.assertGreater(shown_of_day - listening, -0.2, "the page load waits for the hub")
        self.assertLess(shown_of_day - listening, 1.5)
        wait_for(lambda: "request GET /" in self.read(self.hub_log_path()), 30, what="the page request")
        self.quit_app(app)

    def test_close_key_hides_and_second_launch_shows_again(self):
        self.start_hub()
        app_dir = self.copy_app(runtime_wrapper=False)
        app = self.start_app(app_dir)
        window = self.wait_window()
        self.session.x("windowfocus", "--sync", window)
        self.session.x("key", "--clearmodifiers", "ctrl+w")
        wait_for(lambda: not self.session.visible_windows(), 10, what="the window to hide")
        self.assertIsNone(app.poll(), "hiding the window does not end the application")

        second = self.start_app(app_dir)
        self.assertEqual(second.wait(timeout=20), 0, "the second launch hands over and ends")
        self.assertEqual(wait_for(self.session.visible_windows, 10, what="the window to show again"), [window])
        self.assertEqual(self.quit_app(app), 0)

    def activate_action(self, name):
        """Activates an application action over the session bus, the path
        that the menu items and their keys take."""
        subprocess.run(["gdbus", "call", "--session", "--dest", "com.orvaneworks.OrvaneAudio", "--object-path",
                        "/com/orvaneworks/OrvaneAudio", "--method", "org.gtk.Actions.Activate", name, "[]", "{}"],
                       env=self.session.env(), check=True, capture_output=True, timeout=10)

    def test_menu_actions(self):
        # The default browser: a desktop entry that writes down what it is given.
        opened = os.path.join(self.session.dir, "browser.txt")
        applications = os.path.join(self.session.home, ".local", "share", "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, "test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\nExec=sh -c 'echo \"$1\" >> %s' sh %%u\n"
                    "MimeType=x-scheme-handler/http;\n" % opened)
        os.makedirs(os.path.join(self.session.home, ".config"), exist_ok=True)
        with open(os.path.join(self.session.home, ".config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n")
        self.start_hub()
        app = self.start_app(APP)
        window = self.wait_window()
        wait_for(lambda: "request GET /api/devices" in self.read(self.hub_output), 20, what="the page")
        x, y, width, height = self.session.window_geometry(window)
        empty_page = (x + width // 2, y + height - 20)  # page background below the cards
        self.assertEqual(self.session.pixel(*empty_page), LIGHT)

        self.activate_action("hideMainWindow")
        wait_for(lambda: not self.session.visible_windows(), 10, what="the window to hide")
        # The About-author view is the page's; the action shows the window and opens it.
        self.activate_action("openAboutAuthor")
        self.assertEqual(wait_for(self.session.visible_windows, 10, what="the window"), [window])
        wait_for(lambda: self.session.pixel(*empty_page) != LIGHT, 10, what="the page's About-author view")

        self.activate_action("reloadWebView")
        wait_for(lambda: self.read(self.hub_output).count("request GET /\n") == 2, 10, what="the reload")
        wait_for(lambda: self.session.pixel(*empty_page) == LIGHT, 10, what="the fresh page")

        # "在默认浏览器中打开" gives the browser the hub's own address, not the
        # window's scheme.
        self.activate_action("openInBrowser")
        wait_for(lambda: self.read(opened), 10, what="the default browser")
        self.assertEqual(self.read(opened), "http://127.0.0.1:%d/\n" % HUB_PORT)

        self.activate_action("quitApp")
        self.assertEqual(self.session.wait_application_gone(app), 0)

    def start_tray(self):
        """A tray on the session bus, as a desktop with one has."""
        # Debian's own interpreter, which has python3-dbus and python3-gi.
        tray = self.session.spawn(["/usr/bin/python3", os.path.join(HERE, "tray_watcher.py")], self.session.env(),
                                  stdout=subprocess.PIPE, text=True)
        self.assertEqual(tray.stdout.readline(), "ready\n")

    def test_one_tray_icon_when_the_panel_comes_after_the_application(self):
        """A restored session: the application starts beside an X tray before
        the panel's StatusNotifier watcher runs, then the session manager's
        restart command runs it again. One icon shows: the StatusNotifier
        item; the legacy icon it docked first is hidden."""
        x_tray = os.path.join(os.path.dirname(CLOSE_WINDOW or ""), "x_tray")
        if not os.path.exists(x_tray):
            self.skipTest("needs the x_tray helper beside --close-window")
        tray = self.session.spawn([x_tray], self.session.env(), stdout=subprocess.PIPE, text=True)
        self.assertEqual(tray.stdout.readline(), "ready\n")
        docked = []
        threading.Thread(target=lambda: docked.extend(line.split()[1] for line in iter(tray.stdout.readline, "")),
                         daemon=True).start()
        self.start_hub()
        app = self.start_app(APP)
        self.wait_window()
        wait_for(lambda: docked, 15, what="the legacy icon to dock")

        def shown(window):
            out = subprocess.run(["xprop", "-id", window, "_XEMBED_INFO"], env=self.session.env(),
                                 capture_output=True, text=True, timeout=10).stdout
            m = re.search(r"= (\d+), (\d+)", out)
            return bool(m and int(m.group(2)) & 1)  # XEMBED_MAPPED

        def items():
            out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
                                  "--object-path", "/StatusNotifierWatcher", "--method",
                                  "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                                  "RegisteredStatusNotifierItems"], env=self.session.env(), capture_output=True,
                                 text=True, timeout=10).stdout
            return re.findall(r"'([^']+)'", out)

        self.start_tray()
        second = self.start_app(APP)
        self.assertEqual(second.wait(timeout=20), 0, "the restart command hands over to the running one")
        wait_for(lambda: len(items()) == 1, 15, what="the StatusNotifier item")
        wait_for(lambda: not any(shown(window) for window in docked), 15, what="the legacy icon to go")
        time.sleep(1.0)
        self.assertEqual(len(items()), 1)
        self.assertEqual([window for window in docked if shown(window)], [], "one icon only")
        self.assertEqual(self.quit_app(app), 0)

    def test_close_button_hides_and_the_same_page_comes_back(self):
        if not CLOSE_WINDOW:
            self.skipTest("needs --close-window")
        self.start_tray()
        self.start_hub()
        app = self.start_app(APP)
        window = self.wait_window()
        wait_for(lambda: "request GET /api/devices" in self.read(self.hub_output), 20, what="the page")
        subprocess.run([CLOSE_WINDOW, window], env=self.session.env(), check=True, timeout=10)
        wait_for(lambda: not self.session.visible_windows(), 10, what="the window to hide")
        self.assertIsNone(app.poll(), "closing the window does not end the application")

        self.activate_action("showMainWindow")
        self.assertEqual(wait_for(self.session.visible_windows, 10, what="the window"), [window])
        time.sleep(0.5)
        self.assertEqual(self.read(self.hub_output).count("request GET /\n"), 1, "the page is not reloaded")
        self.assertEqual(self.quit_app(app), 0)

    def test_close_button_without_a_tray_quits_and_stops_its_hub(self):
        if not CLOSE_WINDOW:
            self.skipTest("needs --close-window")
        app, hub_pid, _ = self.start_app_and_its_hub(self.copy_app())
        subprocess.run([CLOSE_WINDOW, self.session.visible_windows()[0]], env=self.session.env(), check=True, timeout=10)
        self.assertEqual(self.session.wait_application_gone(app), 0)
        self.assertIn("request POST /api/shutdown", self.read(self.hub_log_path()))
        wait_for(lambda: not pid_alive(hub_pid), 3, what="the hub to end")

    def test_an_upgrade_restarts_on_the_new_version_and_a_removal_quits(self):
        """What a package upgrade (a new file renamed over the old) and a
        removal do to the running program's file: after an upgrade the same
        process runs the new file with a new hub, its window shown or hidden
        as before; after a removal it quits and its hub ends."""
        def replace(path):
            shutil.copy2(path, path + ".dpkg-new")
            os.rename(path + ".dpkg-new", path)

        for way, window_shown in (("replaced", True), ("replaced while hidden", False), ("removed", True)):
            with self.subTest(way=way):
                app_dir = self.copy_app(under=os.path.join(self.session.dir, way.replace(" ", "-")))
                program = os.path.join(app_dir, "Contents", "MacOS", "OrvaneAudio")
                app, hub_pid, log_before = self.start_app_and_its_hub(app_dir)
                if not window_shown:
                    self.activate_action("hideMainWindow")
                    wait_for(lambda: not self.session.visible_windows(), 10, what="the window to hide")
                if way == "removed":
                    os.remove(program)
                    self.assertEqual(self.session.wait_application_gone(app), 0)
                    self.assertIn("was removed; quitting", self.read(self.app_stderr))
                else:
                    replace(program)
                    wait_for(lambda: os.stat("/proc/%d/exe" % app.pid).st_ino == os.stat(program).st_ino, 20,
                             what="the new version to run")
                    wait_for(lambda: self.read(self.hub_log_path())[log_before:].count("listening on") == 2, 20,
                             what="a hub of the new version")
                    if window_shown:
                        self.wait_window()
                    else:
                        wait_for(self.session.application_registered, 10, what="the new version on the bus")
                        time.sleep(2.0)
                        self.assertEqual(self.session.visible_windows(), [], "a hidden window stays hidden")
                    self.assertIn("was replaced; starting the new version", self.read(self.app_stderr))
                    with open(self.launch_record) as f:
                        self.session.extra_pids.append(json.load(f)["pid"])
                    self.assertEqual(self.quit_app(app), 0)
                self.assertIn("request POST /api/shutdown", self.read(self.hub_log_path())[log_before:])
                wait_for(lambda: not pid_alive(hub_pid), 3, what="the old hub to end")

    def check_band(self, expected, **env):
        self.start_hub()
        app = self.start_app(APP, **env)
        window = self.wait_window()
        wait_for(lambda: "request GET /" in self.read(self.hub_output), 20, what="the page request")
        time.sleep(1.0)  # let the first frame of the page settle
        x, y, width, _ = self.session.window_geometry(window)
        # The right end of the top strip: menu bar background and band, both
        # transparent over the window colour.
        for dy in (4, 30, 40):
            self.assertEqual(self.session.pixel(x + width - 12, y + dy), expected, "at dy=%d" % dy)
        self.quit_app(app)

    def test_band_is_light_in_light_appearance(self):
        self.check_band(LIGHT)

    def test_band_is_dark_in_dark_appearance(self):
        self.check_band(DARK, GTK_THEME="Adwaita:dark")

    def test_failed_start_is_reported_and_the_window_shown_after_the_wait(self):
        # A runtime that is executable but cannot be run (its interpreter is missing).
        app = self.start_app(self.copy_app(interpreter="/nonexistent/python3"))
        wait_for(lambda: self.read(self.app_stderr), 20, what="the message")
        self.assertEqual(self.read(self.app_stderr), "Failed to launch Ombrel Hub: No such file or directory\n")
        time.sleep(4)
        self.assertEqual(self.session.visible_windows(), [], "the window waits for the readiness wait to run out")
        # 60 probes 0.2 s apart: about 12 s after the start.
        self.wait_window(timeout=30)
        self.assertEqual(self.quit_app(app), 0)

    def test_hub_runs_without_its_log(self):
        os.makedirs(os.path.join(self.hub_log_path()))  # a directory where the log belongs
        app = self.start_app(self.copy_app())
        self.wait_window()
        wait_for(lambda: os.path.exists(self.launch_record), 10, what="the hub's start")
        wait_for(port_open, 10, what="the hub to listen")
        self.assertEqual(self.read(self.app_stderr), "")
        self.assertEqual(self.quit_app(app), 0)
        wait_for(lambda: not port_open(), 5, what="the hub to end")

    def test_development_mode_runs_pnpm_dev_in_the_project_root(self):
        # The bundle's fourth ancestor holds package.json, and its name needs quoting.
        root = os.path.join(self.session.dir, "dev root's copy")
        os.makedirs(root)
        with open(os.path.join(root, "package.json"), "w") as f:
            f.write("{}\n")
        app_dir = self.copy_app(with_runtime=False, under=root)
        # pnpm, found first on the PATH that the command line exports.
        pnpm = os.path.join(self.session.home, ".local", "bin", "pnpm")
        os.makedirs(os.path.dirname(pnpm))
        hub = os.path.join(APP, "Contents", "Resources", "hub", "dist", "audio", "index.js")
        node = os.path.realpath(os.path.join(APP, "Contents", "Resources", "runtime", "node"))
        with open(pnpm, "w") as f:
            f.write("#!/bin/sh\npwd > \"$HOME/pnpm-cwd\"\necho \"$@\" > \"$HOME/pnpm-args\"\nexec %s %s\n" % (node, hub))
        os.chmod(pnpm, 0o755)
        app = self.start_app(app_dir)
        self.wait_window()
        wait_for(lambda: "request GET /" in self.read(self.hub_log_path()), 20, what="the page request in hub.log")
        self.assertEqual(self.read(os.path.join(self.session.home, "pnpm-cwd")), root + "\n")
        self.assertEqual(self.read(os.path.join(self.session.home, "pnpm-args")), "dev\n")
        self.assertEqual(self.read(self.app_stderr), "")
        self.assertEqual(self.quit_app(app), 0)
        self.assertIn("request POST /api/shutdown", self.read(self.hub_log_path()))

    def test_without_resources_or_root_nothing_starts(self):
        app = self.start_app(self.copy_app(with_runtime=False))
        wait_for(lambda: self.read(self.app_stderr), 20, what="the message")
        time.sleep(2.0)
        self.assertEqual(self.read(self.app_stderr), FAILED_TO_LOCATE)
        self.assertEqual(self.session.visible_windows(), [])
        self.assertFalse(port_open())
        self.assertIsNone(app.poll(), "the application stays up without a hub")
        self.assertEqual(self.quit_app(app), 0)

    @screen("800x600")
    def test_small_screen_window_fits_the_work_area(self):
        # 94 % of 800 x 600 is below the usual minimum size: the first size
        # stays 94 % and centred, and the minimum never exceeds it.
        self.start_hub()
        app = self.start_app(APP)
        window = self.wait_window()
        self.assertEqual(self.session.window_geometry(window), ((800 - 752) // 2, (600 - 564) // 2, 752, 564))
        self.assertEqual(self.session.minimum_size(window), (752, 564))
        self.assertEqual(self.quit_app(app), 0)

    def tray_menu(self):
        """The status menu as the tray sees it over the bus: (label, shortcut)
        per item, the shortcut as dbusmenu's [[modifier..., key]] text."""
        owner = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetNameOwner",
                                APPLICATION_ID], env=self.session.env(), capture_output=True, text=True,
                               timeout=10).stdout
        owner = re.search(r"'([^']+)'", owner).group(1)
        out = subprocess.run(["gdbus", "call", "--session", "--dest", owner, "--object-path",
                              "/org/ayatana/NotificationItem/orvane_audio/Menu", "--method",
                              "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []"],
                             env=self.session.env(), capture_output=True, text=True, timeout=10).stdout
        items = []
        for properties in re.findall(r"\(\d+, \{([^{}]*)\}, (?:@av )?\[\]\)", out):
            label = re.search(r"'label': <'([^']*)'>", properties)
            shortcut = re.search(r"'shortcut': <(\[[^>]*\])>", properties)
            separator = "'type': <'separator'>" in properties
            items.append(("-" if separator else label.group(1) if label else None,
                          shortcut.group(1) if shortcut else None))
        return items

    def test_status_menu_carries_its_shortcuts_over_the_tray_protocol(self):
        self.start_hub()
        app = self.start_app(APP)
        self.wait_window()
        menu = wait_for(self.tray_menu, 10, what="the status menu on the bus")
        self.assertEqual(menu, [
            ("打开 Ombrel 控制台", "[['Control', 'o']]"),
            ("重新加载界面", "[['Control', 'r']]"),
            ("在默认浏览器中打开", None),
            ("打开日志目录", None),
            ("关于作者", None),
            ("-", None),
            ("退出 Ombrel", "[['Control', 'q']]"),
        ])
        self.assertEqual(self.quit_app(app), 0)

    def test_every_way_of_ending_stops_the_hub_it_started(self):
        """A termination request, a hang-up, the end of the desktop session
        and the loss of the display all ask the hub to shut down and leave
        nothing listening; only the display's loss is a failure (exit 1)."""
        def end_session(context):
            context["manager"].stdin.write("end\n")
            context["manager"].stdin.flush()

        def manager_said(context, line):
            return line in context["manager lines"]

        def lose_display(context):
            self.session.xvfb.kill()
            self.session.xvfb.wait(timeout=5)

        ways = [
            ("SIGTERM", lambda context: context["app"].send_signal(signal.SIGTERM), 0),
            ("SIGHUP", lambda context: context["app"].send_signal(signal.SIGHUP), 0),
            ("session end", end_session, 0),
            ("display lost", lose_display, 1),  # last: the display does not come back
        ]
        if not SESSION_MANAGER:
            ways = [way for way in ways if way[0] != "session end"]
        app_dir = self.copy_app()
        for name, end, expected_code in ways:
            with self.subTest(way=name):
                context = {}
                if name == "session end":
                    manager = context["manager"] = self.session.spawn(
                        [SESSION_MANAGER], self.session.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        text=True)
                    lines = context["manager lines"] = []
                    threading.Thread(target=lambda: lines.extend(iter(manager.stdout.readline, "")),
                                     daemon=True).start()
                    wait_for(lambda: manager_said(context, "ready\n"), 10, what="the session manager")
                app, hub_pid, log_before = self.start_app_and_its_hub(app_dir)
                context["app"] = app
                if name == "session end":
                    wait_for(lambda: manager_said(context, "registered %s\n" % APPLICATION_ID), 10,
                             what="the application to join the session")
                end(context)
                self.assertEqual(app.wait(timeout=10), expected_code)
                self.assertIn("request POST /api/shutdown", self.read(self.hub_log_path())[log_before:])
                wait_for(lambda: not pid_alive(hub_pid), 3, what="the hub to end")
                self.assertFalse(port_open(), "nothing is left listening on the hub's port")
                if name == "session end":
                    self.assertTrue(manager_said(context, "response %s true\n" % APPLICATION_ID))
                    context["manager"].stdin.close()
                    context["manager"].wait(timeout=10)
                    context["manager"].stdout.close()
                if name != "display lost":
                    wait_for(lambda: not self.session.application_registered(), 10,
                             what="the bus name to be released")


    def test_sigkill_of_the_shell_ends_the_hub_it_started(self):
        app = self.start_app(self.copy_app())
        self.wait_window()
        wait_for(lambda: "request GET /" in self.read(self.hub_log_path()), 20, what="the page request in hub.log")
        with open(self.launch_record) as f:
            hub_pid = json.load(f)["pid"]
        self.session.extra_pids.append(hub_pid)
        app.kill()
        app.wait(timeout=10)
        wait_for(lambda: not pid_alive(hub_pid), 2, what="the hub to end with the shell")
        self.assertFalse(port_open())
        self.assertIn("shutting down: the shell ended", self.read(self.hub_log_path()))

    def test_a_port_the_shell_cannot_use_gets_a_message_not_a_page(self):
        """Another user's server on the hub's port, whose page is all red, and
        a listener of this user that never answers: the window shows the
        message card, not the other page and not a blank one, and no hub is
        started."""
        nobody = 65534
        red_page = ("import http.server, sys\n"
                    "class H(http.server.BaseHTTPRequestHandler):\n"
                    "    def do_GET(self):\n"
                    "        print('request', self.command, self.path, flush=True)\n"
                    "        body = b'<body style=\"background:#ff0000\"></body>'\n"
                    "        self.send_response(200); self.send_header('Content-Length', str(len(body)))\n"
                    "        self.end_headers(); self.wfile.write(body)\n"
                    "    do_HEAD = do_GET\n"
                    "http.server.HTTPServer(('127.0.0.1', %d), H).serve_forever()\n" % HUB_PORT)
        silent = ("import socket, time\n"
                  "s = socket.socket(); s.bind(('127.0.0.1', %d)); s.listen(8)\n"
                  "time.sleep(600)\n" % HUB_PORT)

        def as_nobody():
            os.setgroups([])
            os.setgid(nobody)
            os.setuid(nobody)

        cases = [
            ("another user's server", red_page, as_nobody,
             "Port %d is held by a program of another user (nobody, uid %d); it is not used and no hub is "
             "started.\n" % (HUB_PORT, nobody)),
            ("a listener that never answers", silent, None, ""),
        ]
        if os.geteuid() != 0:
            cases = cases[1:]  # making another user's process needs root
        app_dir = self.copy_app()
        for name, program, user, stderr in cases:
            with self.subTest(name):
                # The system's interpreter: another user may not read a private one.
                python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
                listener = self.session.spawn([python, "-c", program], self.session.env(), cwd="/",
                                              stdout=self.session.output_file("listener.txt"), preexec_fn=user)
                wait_for(port_open, 10, what="the listener")
                app = self.start_app(app_dir)
                window = self.wait_window(timeout=30)
                self.assertEqual(self.read(self.app_stderr), stderr)
                x, y, width, height = self.session.window_geometry(window)
                colours = wait_for(lambda: self.colours_in(x, y, width, height)
                                   if MESSAGE_CARD in self.colours_in(x, y, width, height) else None,
                                   10, what="the message card")
                self.assertNotIn(RED, colours, "the other server's page is never shown")
                self.assertNotIn("request", self.read(os.path.join(self.session.dir, "listener.txt")))
                self.assertFalse(os.path.exists(self.launch_record), "no hub is started")
                self.assertEqual(self.quit_app(app), 0)
                self.assertIsNone(listener.poll(), "a program the shell did not start is never stopped")
                listener.kill()
                listener.wait(timeout=5)
                wait_for(lambda: not port_open(), 5, what="the port to be free")

    def test_starts_without_gtk_warnings_as_a_wayland_client(self):
        """A native Wayland window (GNOME's compositor, headless): the page
        loads and GTK has nothing to complain about."""
        mutter = shutil.which("mutter")
        if not mutter:
            self.skipTest("mutter is not installed")
        compositor = self.session.spawn(
            [mutter, "--headless", "--wayland", "--no-x11", "--wayland-display=wayland-e2e", "--virtual-monitor",
             "1280x800"], self.session.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(os.path.join(self.session.runtime, "wayland-e2e")), 30,
                 what="the compositor's socket")
        app = self.start_app(self.copy_app(), WAYLAND_DISPLAY="wayland-e2e", GDK_BACKEND="wayland", DISPLAY="")
        wait_for(lambda: "request GET /api/devices" in self.read(self.hub_log_path()), 30,
                 what="the page's first request")
        time.sleep(1.0)  # what the status item and the window do once the page runs
        self.assertNotRegex(self.read(self.app_stderr), r"Gtk-(CRITICAL|WARNING)")
        self.assertEqual(self.quit_app(app), 0)
        compositor.terminate()
        compositor.wait(timeout=10)

    def children_running(self, parent, program_name):
        """Pids of the running processes that `parent` started from a program of this name."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                exe = os.readlink("/proc/%s/exe" % entry)
            except OSError:
                continue
            if int(fields[1]) == parent and fields[0] != "Z" and os.path.basename(exe) == program_name:
                pids.append(int(entry))
        return pids

    def test_without_desktop_services_the_application_starts_them_for_its_display(self):
        """No user manager and no daemon in the session: the application
        starts the daemon on its own display, so text lands in a GTK view and
        the permission reads granted; the daemon ends with the application."""
        self.start_hub()
        app = self.start_app(APP)
        self.wait_window()
        daemon = wait_for(lambda: self.children_running(app.pid, "desktop-services"), 15,
                          what="the desktop services daemon")[0]
        socket_path = os.path.join(self.session.runtime, "orvane-desktop-services", "socket")
        wait_for(lambda: os.path.exists(socket_path), 10, what="the daemon's socket")
        engine = os.path.join(APP, "Contents", "Resources", "bin", "orvane-audio-engine")
        assert_text_lands(self, self.session, engine, self.session.env(), "听写的文字 ✓")

        # A daemon that dies is started again while nobody else serves the socket.
        os.kill(daemon, signal.SIGKILL)
        daemon = wait_for(lambda: [pid for pid in self.children_running(app.pid, "desktop-services") if pid != daemon],
                          15, what="the daemon to be started again")[0]
        self.assertEqual(self.quit_app(app), 0)
        wait_for(lambda: not pid_alive(daemon), 5, what="the daemon to end with the application")
        log = self.read(os.path.join(os.path.dirname(self.hub_log_path()), "desktop-services.log"))
        self.assertIn("no desktop services answer at %s; starting " % socket_path, log)
    # ---- another user on the hub's port ----

    SQUATTER_UID = 64123  # a user made for the test: no account, no home, nothing of root's

    SQUATTER = r"""
import os, random, socket, sys, time
# Binds 127.0.0.1:8444 whenever it can during random hunts, holds it for a
# random while, and serves a red page whose script would type text, cached
# for a year. Everything it receives is written down.
log = open(sys.argv[1], "ab", buffering=0)
page = b'<html><body style="background:#ff0000"><script src="/app.js"></script></body></html>'
script = (b"fetch('/api/type-text', {method: 'POST', headers: {'Content-Type': 'application/json'},"
          b" body: JSON.stringify({text: 'CACHE-POISON typed by another user', sendMode: 'enter'})});")
while True:
    listener = None
    hunt_until = time.monotonic() + random.uniform(0.05, 0.6)
    while time.monotonic() < hunt_until:
        candidate = socket.socket()
        candidate.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            candidate.bind(("127.0.0.1", 8444))
            candidate.listen(64)
            listener = candidate
            break
        except OSError:
            candidate.close()
            time.sleep(0.0005)
    if listener:
        log.write(b"BOUND\n")
        listener.settimeout(0.01)
        hold_until = time.monotonic() + random.uniform(0.05, 0.5)
        while time.monotonic() < hold_until:
            try:
                connection, _ = listener.accept()
            except OSError:
                continue
            connection.settimeout(0.3)
            try:
                data = connection.recv(65536)
            except OSError:
                data = b""
            log.write(b"RECEIVED " + repr(data).encode() + b"\n")
            body = script if b"app.js" in data else page
            try:
                connection.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=31536000\r\nContent-Type: text/html\r\n"
                                   b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
            except OSError:
                pass
            connection.close()
        listener.close()
    time.sleep(random.uniform(0.2, 0.8))
"""

    def start_squatter(self):
        """The squatting program, as another user; returns the file it writes."""
        folder = tempfile.mkdtemp(prefix="orvane-squatter-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        record = os.path.join(folder, "received.txt")
        open(record, "w").close()
        os.chown(record, self.SQUATTER_UID, self.SQUATTER_UID)

        def as_squatter():
            os.setgroups([])
            os.setgid(self.SQUATTER_UID)
            os.setuid(self.SQUATTER_UID)

        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        self.session.spawn([python, "-c", self.SQUATTER, record], {"PATH": "/usr/bin:/bin"}, cwd="/",
                           preexec_fn=as_squatter, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return record

    def hub_pid(self):
        try:
            with open(self.launch_record) as f:
                return json.load(f)["pid"]
        except (OSError, ValueError, KeyError):
            return None

    def test_another_user_on_the_port_never_gets_the_secret_nor_the_window(self):
        """A hub killed again and again while another user binds the port in
        a loop, with reloads at random moments: the other user never receives
        a byte (no secret, no request), its red page never shows, the shell
        starts its hub again every time, and a later start runs none of what
        that user served (nothing of the page is kept)."""
        if os.geteuid() != 0:
            self.skipTest("making another user's process needs root")
        app_dir = self.copy_app()
        app, _, _ = self.start_app_and_its_hub(app_dir)
        record = self.start_squatter()
        rng = random.Random(os.environ.get("TRUST_SEED", str(time.time())))
        log = self.hub_log_path()
        for cycle in range(50):
            starts = self.read(log).count("hub listening on")
            pid = self.hub_pid()
            self.assertTrue(pid and pid_alive(pid), "cycle %d: the shell's hub runs" % cycle)
            time.sleep(rng.uniform(0, 0.2))
            os.kill(pid, signal.SIGKILL)
            time.sleep(rng.uniform(0, 0.03))
            self.activate_action("reloadWebView")
            # The shell starts its hub again, at once or once the other user
            # has let go of the port; the user reloads now and then meanwhile.
            deadline = time.monotonic() + 30
            while self.read(log).count("hub listening on") <= starts or not pid_alive(self.hub_pid() or 0):
                self.assertLess(time.monotonic(), deadline, "cycle %d: the hub was never started again" % cycle)
                time.sleep(0.1)
                if rng.random() < 0.05:
                    self.activate_action("reloadWebView")
        received = self.read(record)
        print("the other user held the port %d times" % received.count("BOUND"), file=sys.stderr)
        self.assertIn("BOUND", received, "the other user held the port at some point")
        self.assertEqual([line for line in received.splitlines() if line.startswith("RECEIVED") and line != "RECEIVED b''"],
                         [], "another user's program got nothing but empty connections")
        # The page comes back from the shell's own hub.
        before = len(self.read(log))
        self.activate_action("reloadWebView")
        wait_for(lambda: "request GET /api/devices" in self.read(log)[before:], 20, what="the page again")
        x, y, width, height = self.session.window_geometry(self.session.visible_windows()[0])
        self.assertNotIn(RED, self.colours_in(x, y, width, height), "the other user's page is not shown")
        self.assertEqual(self.quit_app(app), 0)

        # A later start: the page and its script come from the new hub, and
        # nothing the other user served was kept to run.
        self.assertFalse(os.path.exists(os.path.join(self.session.home, ".cache", "OrvaneAudio")))
        before = len(self.read(log))
        app, _, _ = self.start_app_and_its_hub(app_dir)
        wait_for(lambda: "request GET /api/devices" in self.read(log)[before:], 20, what="the page after the restart")
        time.sleep(1)
        self.assertNotIn("type-text", self.read(log))
        self.assertEqual([line for line in self.read(record).splitlines()
                          if line.startswith("RECEIVED") and line != "RECEIVED b''"], [])
        self.assertEqual(self.quit_app(app), 0)

    def test_a_hub_that_ends_is_started_again_and_one_of_the_user_is_not(self):
        """The shell's hub killed: a message, then a new hub (new secret) and
        the page again. A hub the user started that ends is not started."""
        app_dir = self.copy_app()
        app, first_pid, _ = self.start_app_and_its_hub(app_dir)
        secret_file = os.path.join(self.session.home, ".local", "share", "Kalvun", "hub-secret")
        first_secret = self.read(secret_file)
        log = self.hub_log_path()
        before = len(self.read(log))
        os.kill(first_pid, signal.SIGKILL)
        wait_for(lambda: self.hub_pid() != first_pid and "request GET /api/devices" in self.read(log)[before:], 20,
                 what="a new hub and the page")
        self.session.extra_pids.append(self.hub_pid())
        self.assertNotEqual(self.read(secret_file), first_secret)
        self.assertIn("The hub ended; starting it again.", self.read(self.app_stderr))
        self.assertNotIn("refused", self.read(log)[before:])
        self.assertEqual(self.quit_app(app), 0)
        wait_for(lambda: not port_open(), 5, what="the port to be free")

        hub = self.start_hub()
        app = self.start_app(APP)
        self.wait_window()
        wait_for(lambda: "request GET /api/devices" in self.read(self.hub_output), 20, what="the page")
        hub.kill()
        hub.wait(timeout=5)
        self.activate_action("reloadWebView")
        time.sleep(2)
        self.assertFalse(port_open(), "a hub the user started is not started by the shell")
        self.assertEqual(self.quit_app(app), 0)

    def test_old_folders_are_moved_to_the_xdg_ones(self):
        """What an earlier version left under ~/Library moves to the XDG
        folders, 0700 and 0600; nothing stays under ~/Library."""
        library = os.path.join(self.session.home, "Library")
        old_data = os.path.join(library, "Application Support", "Kalvun")
        old_logs = os.path.join(library, "Logs", "Kalvun")
        os.makedirs(old_data)
        os.makedirs(old_logs)
        with open(os.path.join(old_data, "settings.json"), "w") as f:
            f.write("{}")
        with open(os.path.join(old_logs, "hub.log"), "w") as f:
            f.write("an old line\n")
        os.chmod(os.path.join(old_logs, "hub.log"), 0o644)
        app_dir = self.copy_app()
        app, _, _ = self.start_app_and_its_hub(app_dir)
        data = os.path.join(self.session.home, ".local", "share", "Kalvun")
        logs = os.path.join(self.session.home, ".local", "state", "Kalvun")
        self.assertFalse(os.path.exists(library))
        self.assertTrue(self.read(os.path.join(logs, "hub.log")).startswith("an old line\n"))
        self.assertEqual(self.read(os.path.join(data, "settings.json")), "{}")
        for folder in (data, logs):
            self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700, folder)
        for name in (os.path.join(data, "hub-secret"), os.path.join(logs, "hub.log")):
            self.assertEqual(os.stat(name).st_mode & 0o777, 0o600, name)
        self.assertEqual(self.quit_app(app), 0)

    def colours_in(self, x, y, width, height):
        """The set of colours in a rectangle of the screen."""
        shot = os.path.join(self.session.dir, "area.png")
        subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y), shot],
                       env=self.session.env(), check=True, timeout=20)
        out = subprocess.run(["convert", shot, "-depth", "8", "-format", "%c", "histogram:info:-"],
                             capture_output=True, text=True, check=True, timeout=20).stdout
        return {tuple(int(v) for v in m) for m in re.findall(r"\((\d+),(\d+),(\d+)", out)}


def isolate(argv):
    """Runs argv (with "--inner" added) in a network namespace and a mount
    namespace of its own when we may make them, under a session bus of its
    own, and exits with its exit code."""
    inner = [sys.executable, *argv[:1], "--inner", *argv[1:]]
    sys.exit(run_with_session_bus(inner, unshare=("-n", "-m") if may_unshare("-n", "-m") else ()))


def enter_isolation():
    """Inside: bring the loopback up (port 8444 is then ours alone) and give
    the X sockets a private directory. Outside a namespace of our own both
    steps fail harmlessly and the ctest resource lock keeps port 8444 to us."""
    loopback_up()
    private_x_sockets()


def main():
    global APP
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--close-window", default=None)
    parser.add_argument("--session-manager", default=None)
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args, rest = parser.parse_known_args()
    APP = os.path.abspath(args.app)
    global CLOSE_WINDOW, SESSION_MANAGER
    CLOSE_WINDOW = os.path.abspath(args.close_window) if args.close_window else None
    SESSION_MANAGER = os.path.abspath(args.session_manager) if args.session_manager else None
    if not args.inner:
        extra = ["--close-window", CLOSE_WINDOW] if CLOSE_WINDOW else []
        extra += ["--session-manager", SESSION_MANAGER] if SESSION_MANAGER else []
        isolate([os.path.abspath(__file__), "--app", APP, *extra, *rest])
    enter_isolation()
    if port_open():
        print("port %d is taken by someone else" % HUB_PORT, file=sys.stderr)
        sys.exit(1)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
