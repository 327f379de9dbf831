#!/usr/bin/env python3
"""End to end: the real OrvaneAudio against the reference hub, in its own
network namespace, X server, session bus and home directory.

The page is driven through a test-only script injected into the test's own
copy of the hub's web directory; native dialogs are read and answered through
the accessibility bus; the window's colour is read back from the X server.

Usage: shell_web_e2e.py --app PATH/OrvaneAudio --hub PATH/hub
"""

import argparse
import http.server
import json
import os
import queue
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import atspi
from support.isolation import loopback_up, may_unshare, run_with_session_bus
from support.xvfb import Xvfb

HUB_PORT = 8444
PAGE_URL = "ombrel://hub/"  # the hub's page in the window, through the shell's own scheme
DARK = (9, 9, 11)
LIGHT = (245, 245, 247)
FAILURE_PREFIX = "WKDownload failed: "

ARGS = None


def wait_until(predicate, timeout, interval=0.1, what="condition"):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out after %.1fs waiting for %s" % (timeout, what))
        time.sleep(interval)


def words_in(path):
    """The words of a file a stand-in program appends to; none before it exists."""
    try:
        with open(path) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def port_open(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.3):
            return True
    except OSError:
        return False


# Another origin's page in the window: it tries the hub's scheme for what the
# hub's own page may do, reports what it got, and goes back to the hub's page.
HOSTILE_PAGE = """<!DOCTYPE html><body><img src="ombrel://hub/api/meter?source=system"><script>
(async () => {
  const outcome = async (request) => {
    try { return (await request).status; } catch (error) { return 'failed: ' + error.name; }
  };
  const report = {
    status: await outcome(fetch('ombrel://hub/api/status')),
    typeText: await outcome(fetch('ombrel://hub/api/type-text', {method: 'POST',
      headers: {'Content-Type': 'application/json'}, body: JSON.stringify({text: 'from another origin'})})),
    simple: await outcome(fetch('ombrel://hub/api/type-text', {method: 'POST', mode: 'no-cors',
      body: JSON.stringify({text: 'from another origin'})})),
    // Paths that a URL parser of the hub's reads as another host's /api/...
    doubleSlash: await outcome(fetch('ombrel://hub//x/api/status')),
    backslash: await outcome(fetch('ombrel://hub/\\\\x/api/type-text', {method: 'POST',
      headers: {'Content-Type': 'application/json'}, body: JSON.stringify({text: 'from another origin'})})),
  };
  await new Promise((resolve) => setTimeout(resolve, 500));
  await fetch('/report', {method: 'POST', body: JSON.stringify(report)});
  location.href = 'http://127.0.0.1:8444/?back';
})();
</script></body>"""


class Controller:
    """The page driver's other end: hands out JavaScript snippets and collects
    their results."""

    def __init__(self):
        self.commands = queue.Queue()
        self.results = {}
        self.cond = threading.Condition()
        self.polls = 0
        self.next_id = 0
        self.handed_out = set()  # ids of commands some page has taken
        self.reports = []  # what the hostile page found
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _reply(self, body):
                data = json.dumps(body).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    self.wfile.write(data)
                except OSError:
                    pass  # the page navigated away mid-request

            def do_GET(self):
                if self.path == "/hostile":
                    # A page of another origin in the window, for the hub's scheme.
                    body = HOSTILE_PAGE.encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                with outer.cond:
                    outer.polls += 1
                    outer.cond.notify_all()
                try:
                    command = outer.commands.get(timeout=2)
                    with outer.cond:
                        outer.handed_out.add(command["id"])
                except queue.Empty:
                    command = {}
                self._reply(command)

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                if self.path == "/report":
                    with outer.cond:
                        outer.reports.append(body)
                        outer.cond.notify_all()
                    self._reply({})
                    return
                with outer.cond:
                    outer.results[body["id"]] = body
                    outer.cond.notify_all()
                self._reply({})

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait_for_page(self, timeout):
        with self.cond:
            start = self.polls
            if not self.cond.wait_for(lambda: self.polls > start, timeout):
                raise AssertionError("the page driver never called in")

    def run(self, code, timeout=10):
        """Runs `code` as the body of an async function in the page. A poll
        made by a page that was leaving can take a command with it; a command
        taken and never answered is handed out once more."""
        for attempt in range(2):
            with self.cond:
                self.next_id += 1
                command_id = self.next_id
            self.commands.put({"id": command_id, "code": code})
            with self.cond:
                if self.cond.wait_for(lambda: command_id in self.results, timeout):
                    body = self.results.pop(command_id)
                    break
                if attempt == 1 or command_id not in self.handed_out:
                    raise AssertionError("the page did not run: %s" % code)
        if body["error"]:
            raise AssertionError("page error %s in: %s" % (body["error"], code))
        return body["result"]

    def wait_for_location(self, search, timeout=20):
        """Waits until the page in the window has this query string. A page
        that navigates away can take a command with it, so the question is
        asked again until it is answered."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                if self.run("return location.search;", timeout=2) == search:
                    return
            except AssertionError:
                pass
            time.sleep(0.2)
        raise AssertionError("the page never showed %r" % search)

    def click_later(self, element_id):
        """Clicks an element from a timer, so a modal dialog it opens does not
        hold up the answer."""
        self.run("setTimeout(() => document.getElementById(%s).click(), 0);" % json.dumps(element_id))

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class TlsService:
    """A self-signed HTTPS service on every loopback address that records the
    paths it is asked for (a refused handshake records nothing)."""

    def __init__(self, directory):
        self.cert = os.path.join(directory, "cert.pem")
        key = os.path.join(directory, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", self.cert,
                        "-days", "1", "-subj", "/CN=localhost"], check=True, capture_output=True, timeout=60)
        self.paths = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                outer.paths.append(self.path)
                if self.path == "/auth":
                    # Asks for a user name and password; a browser that goes
                    # on without them renders this page, which leaves again.
                    body = b"<script>location.href = 'http://127.0.0.1:%d/?after-auth';</script>" % HUB_PORT
                    self.send_response(401)
                    self.send_header("WWW-Authenticate", 'Basic realm="ombrel-test"')
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                if self.path.startswith("/main/"):
                    # A main-frame visit goes straight back to the hub's page.
                    self.send_response(302)
                    self.send_header("Location", "http://127.0.0.1:%d/" % HUB_PORT)
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Type", "text/plain")
                self.end_headers()
                self.wfile.write(b"ok")

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, key)
        self.server = http.server.ThreadingHTTPServer(("0.0.0.0", 0), Handler)
        self.server.daemon_threads = True
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ShellWebCase:
    """One launch of the shell, on a desktop of the kind DESKTOP names, serves
    every check of a class; each check leaves the page and the window as it
    found them."""

    # "light": GTK_THEME=Adwaita; "dark variant": GTK_THEME=Adwaita:dark;
    # "dark theme name": no GTK_THEME, the settings name a dark theme.
    DESKTOP = "light"
    SCREEN = "1440x900"

    @classmethod
    def setUpClass(cls):
        cls.procs = []
        cls.tmp = tempfile.mkdtemp(prefix="shell-web-")
        try:
            cls._start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _start(cls):
        tmp = cls.tmp
        home = os.path.join(tmp, "home")
        config = os.path.join(tmp, "config")
        data = os.path.join(tmp, "data")
        cls.saves = os.path.join(tmp, "saves")
        for d in (home, config, os.path.join(data, "applications"), cls.saves, os.path.join(tmp, "bin")):
            os.makedirs(d)

        # The default browser: a stand-in that records what it was given. It
        # also claims mailto, so a mail link that escaped would show up here.
        cls.browser_log = os.path.join(tmp, "browser.log")
        browser = os.path.join(tmp, "bin", "fake-browser")
        with open(browser, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" >> '%s'\n" % cls.browser_log)
        os.chmod(browser, 0o755)
        schemes = ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto"]
        with open(os.path.join(data, "applications", "fake-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=%s %%u\nMimeType=%s;\n"
                    % (browser, ";".join(schemes)))
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join("%s=fake-browser.desktop\n" % s for s in schemes))

        cls.controller = Controller()
        cls.tls = TlsService(tmp)

        # The hub's page with the test's driver added.
        web = os.path.join(tmp, "web")
        shutil.copytree(os.path.join(ARGS.hub, "web"), web)
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "page_driver.js")) as f:
            driver = f.read().replace("__CONTROLLER__", cls.controller.url)
        with open(os.path.join(web, "page_driver.js"), "w") as f:
            f.write(driver)
        index = os.path.join(web, "index.html")
        with open(index) as f:
            page = f.read()
        with open(index, "w") as f:
            f.write(page.replace("</body>", '<script src="page_driver.js"></script>\n</body>'))

        env = {k: v for k, v in os.environ.items() if k not in ("GTK_THEME", "NO_AT_BRIDGE", "DISPLAY")}
        env.update(HOME=home, XDG_CONFIG_HOME=config, XDG_DATA_HOME=data, XDG_CACHE_HOME=os.path.join(tmp, "cache"),
                   LANG="C.UTF-8", GDK_BACKEND="x11")
        if cls.DESKTOP == "light":
            env["GTK_THEME"] = "Adwaita"
        elif cls.DESKTOP == "dark variant":
            env["GTK_THEME"] = "Adwaita:dark"
        else:
            # A theme whose name says dark, chosen in the user's settings;
            # installed for the user as desktops ship it, or missing, as on a
            # system without the package that provides it (GTK then loads its
            # light default).
            if cls.DESKTOP == "dark theme name":
                theme = os.path.join(data, "themes", "Adwaita-dark", "gtk-3.0")
                os.makedirs(theme)
                with open(os.path.join(theme, "gtk.css"), "w") as f:
                    f.write('@import url("resource:///org/gtk/libgtk/theme/Adwaita/gtk-contained-dark.css");\n')
            os.makedirs(os.path.join(config, "gtk-3.0"))
            with open(os.path.join(config, "gtk-3.0", "settings.ini"), "w") as f:
                f.write("[Settings]\ngtk-theme-name=Adwaita-dark\n")
        # The user's downloads folder, as desktops name it.
        cls.downloads = os.path.join(home, "下载")
        os.makedirs(cls.downloads)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/下载"\n')
        cls.env = env

        cls.xvfb = Xvfb(cls.SCREEN + "x24")
        env["DISPLAY"] = cls.xvfb.display

        hub_env = dict(env, ORVANE_WEB_DIR=web, **cls.hub_environment(tmp))
        cls.hub_log = open(os.path.join(tmp, "hub.log"), "w")
        cls.procs.append(subprocess.Popen(["node", os.path.join(ARGS.hub, "dist", "audio", "index.js")], env=hub_env,
                                          cwd=ARGS.hub, stdout=cls.hub_log, stderr=subprocess.STDOUT))
        hub = cls.procs[-1]
        wait_until(lambda: port_open("127.0.0.1", HUB_PORT) or hub.poll() is not None, 20, what="the hub's port")
        if hub.poll() is not None:
            raise AssertionError("the hub exited with %s" % hub.returncode)

        cls.app_err_path = os.path.join(tmp, "app.err")
        cls.app_err = open(cls.app_err_path, "w")
        cls.app = subprocess.Popen([ARGS.app], env=env, stdout=subprocess.DEVNULL, stderr=cls.app_err)
        cls.procs.append(cls.app)
        cls.controller.wait_for_page(60)
        cls.controller.run("await new Promise((r) => setTimeout(r, 0));")
        cls.bus = atspi.Bus(env)
        cls.window = wait_until(cls._main_window, 20, what="the main window")

    @classmethod
    def tearDownClass(cls):
        for proc in reversed(cls.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(5)
        for name in ("controller", "tls", "xvfb"):
            if hasattr(cls, name):
                getattr(cls, name).close()
        for name in ("hub_log", "app_err"):
            if hasattr(cls, name):
                getattr(cls, name).close()
        if os.environ.get("SHELL_WEB_KEEP"):
            print("kept", cls.tmp, file=sys.stderr)
        else:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def hub_environment(cls, tmp):
        """What the hub's environment adds for this class (its engine, say)."""
        return {}

    # ---- helpers ----

    @classmethod
    def _xdotool(cls, *args):
        return subprocess.run(["xdotool"] + list(args), env=cls.env, capture_output=True, text=True, timeout=10).stdout

    @classmethod
    def _main_window(cls):
        ids = cls._xdotool("search", "--onlyvisible", "--name", "^Ombrel$").split()
        return ids[0] if len(ids) == 1 else None

    def band_colour(self):
        """The colour of the 28-point band above the web view, at its middle."""
        geometry = dict(line.split("=") for line in self._xdotool("getwindowgeometry", "--shell", self.window).split())
        x = int(geometry["X"]) + int(geometry["WIDTH"]) // 2
        y = int(geometry["Y"]) + 14
        out = subprocess.run(["import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                             env=self.env, capture_output=True, text=True, timeout=20).stdout
        match = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
        return tuple(int(v) for v in match.groups())

    def assert_band(self, colour, what):
        try:
            wait_until(lambda: self.band_colour() == colour, 5, interval=0.2, what=what)
        except AssertionError:
            self.fail("%s: band is %s, expected %s" % (what, self.band_colour(), colour))

    def real_click(self, element_id):
        """A real pointer click on a page element: a user gesture, which the
        engine requires before it lets a page open a window."""
        x, y, inner_height = self.controller.run("""
            const element = document.getElementById(%s);
            element.scrollIntoView({block: 'center'});
            const r = element.getBoundingClientRect();
            return [r.left + r.width / 2, r.top + r.height / 2, window.innerHeight];
        """ % json.dumps(element_id))
        geometry = dict(line.split("=") for line in self._xdotool("getwindowgeometry", "--shell", self.window).split())
        # The web view fills the window below the band at its top.
        top = int(geometry["Y"]) + int(geometry["HEIGHT"]) - inner_height
        self._xdotool("mousemove", "--sync", str(int(geometry["X"]) + int(x)), str(top + int(y)), "click", "1")

    def post_theme(self, body_js):
        self.controller.run("window.webkit.messageHandlers.kalvunTheme.postMessage(%s);" % body_js)

    def app_stderr(self):
        self.app_err.flush()
        with open(self.app_err_path) as f:
            return f.read()

    def failure_lines(self):
        return [line for line in self.app_stderr().splitlines() if line.startswith(FAILURE_PREFIX)]

    def browser_calls(self):
        return words_in(self.browser_log)

    def app_root(self):
        def find():
            for app in self.bus.applications():
                try:
                    if app.name == "OrvaneAudio":
                        return app
                except subprocess.CalledProcessError:
                    pass
            return None
        return wait_until(find, 10, what="the shell on the accessibility bus")

    def wait_dialog(self, role, timeout=10):
        root = self.app_root()

        def find():
            for top in root.children():
                try:
                    if top.role == role:
                        return top
                except subprocess.CalledProcessError:
                    pass
            return None
        return wait_until(find, timeout, interval=0.2, what="a %s" % role)

    def dialog_gone(self, dialog):
        root = self.app_root()
        wait_until(lambda: all(top.path != dialog.path for top in root.children()), 10, interval=0.2,
                   what="the dialog to close")

    @staticmethod
    def described(dialog):
        """(labels, buttons) of a dialog, in tree order."""
        labels, buttons = [], []
        for node in dialog.walk():
            role = node.role
            if role == "label":
                labels.append(node.name)
            elif role == "push button":
                buttons.append((node.name, node))
        return labels, buttons

    def press(self, buttons, name):
        for title, node in buttons:
            if title == name:
                node.do_action(0)
                return
        self.fail("no button %r among %r" % (name, [t for t, _ in buttons]))

    def chooser_parts(self, dialog):
        """(name field, its text, buttons) of a save dialog once its name
        field has been filled in, or None."""
        fields, buttons = [], []
        for node in dialog.walk():
            role = node.role
            if role == "text":
                fields.append(node)
            elif role == "push button":
                buttons.append((node.name, node))
        for field in fields:
            try:
                text = field.text()
            except subprocess.CalledProcessError:
                continue
            if text:
                return field, text, buttons
        return None

    def save_dialog(self, expected_name, dialog=None):
        """Waits for a save dialog and checks the name it starts with; returns
        the dialog, its name field and its buttons."""
        dialog = dialog or self.wait_dialog("file chooser")
        field, text, buttons = wait_until(lambda: self.chooser_parts(dialog), 10, interval=0.3,
                                          what="the save dialog's name field")
        self.assertEqual(text, expected_name, "the name the save dialog starts with")
        return dialog, field, buttons

    def save_as(self, expected_name, path):
        dialog, field, buttons = self.save_dialog(expected_name)
        field.set_text(path)
        self.press(buttons, "存储")
        self.dialog_gone(dialog)

    def cancel_save(self, expected_name, dialog=None):
        dialog, _, buttons = self.save_dialog(expected_name, dialog)
        self.press(buttons, "取消")
        self.dialog_gone(dialog)

    # ---- theme messages ----

    def menu_bar_luminance(self):
        """(darkest, lightest) luminance in the menu bar's titles at the
        window's top left: dark text on a light bar or light text on a dark one."""
        geometry = dict(line.split("=") for line in self._xdotool("getwindowgeometry", "--shell", self.window).split())
        x, y = int(geometry["X"]), int(geometry["Y"])
        out = subprocess.run(["import", "-window", "root", "-crop", "120x22+%d+%d" % (x, y + 2), "-depth", "8",
                              "txt:-"], env=self.env, capture_output=True, text=True, timeout=20).stdout
        values = [0.299 * int(r) + 0.587 * int(g) + 0.114 * int(b)
                  for r, g, b in re.findall(r": \((\d+),(\d+),(\d+)", out)]
        return min(values), max(values)

    def appearance(self):
        """What the window shows: its band, whether the menu bar's text stands
        out from the band, the decorations' variant and the page's scheme."""
        darkest, lightest = self.menu_bar_luminance()
        band = self.band_colour()
        text_readable = darkest < 110 if band == LIGHT else lightest > 150 if band == DARK else None
        variant = subprocess.run(["xprop", "-id", self.window, "_GTK_THEME_VARIANT"], env=self.env,
                                 capture_output=True, text=True, timeout=10).stdout
        page_dark = self.controller.run("return matchMedia('(prefers-color-scheme: dark)').matches;")
        return {"band": band, "menu text readable": text_readable, "dark decorations": '"dark"' in variant,
                "page dark": page_dark}

    def expect_appearance(self, dark, what):
        expected = {"band": DARK if dark else LIGHT, "menu text readable": True, "dark decorations": dark,
                    "page dark": dark}
        try:
            wait_until(lambda: self.appearance() == expected, 10, interval=0.3, what=what)
        except AssertionError:
            self.assertEqual(self.appearance(), expected, what)

class ShellWebTest(ShellWebCase, unittest.TestCase):
    DESKTOP = "light"

    def test_theme_messages_pin_the_window_appearance(self):
        self.assert_band(LIGHT, "a light desktop before any message")
        self.post_theme('"dark"')
        self.assert_band(DARK, '"dark"')
        for body in ("1", "{theme: 'light'}", "null", "true", "['light']"):
            self.post_theme(body)
        time.sleep(0.5)
        self.assertEqual(self.band_colour(), DARK, "a body that is not a string changed the appearance")
        self.post_theme('"system"')
        self.assert_band(LIGHT, "any other string returns to the system appearance")
        self.post_theme('"dark"')
        self.assert_band(DARK, '"dark" again')
        self.post_theme('"Dark"')
        self.assert_band(LIGHT, '"Dark" is another string, not "dark"')
        self.post_theme('"light"')
        self.assert_band(LIGHT, '"light"')

        # While the window is hidden (Ctrl+W) a message still takes effect; a
        # second launch shows the window again.
        self._xdotool("windowfocus", "--sync", self.window)
        self._xdotool("key", "ctrl+w")
        wait_until(lambda: self._main_window() is None, 10, what="the window to hide")
        self.post_theme('"dark"')
        time.sleep(0.5)
        subprocess.run([ARGS.app], env=self.env, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(self._main_window, 10, what="the window to come back")
        self.assert_band(DARK, '"dark" posted while hidden')
        self.post_theme('"light"')
        self.assert_band(LIGHT, '"light" after showing')

    # ---- downloads ----

    def test_downloads_ask_where_to_save(self):
        # A navigation to a data URL: the engine's own name is replaced.
        target = os.path.join(self.saves, "nested", "chart.png")
        os.makedirs(os.path.dirname(target))
        self.controller.click_later("open-image-url")
        self.save_as("kalvun-export.png", target)
        wait_until(lambda: os.path.exists(target) and os.path.getsize(target) > 8, 10, what="the exported image")
        with open(target, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        # A link with the download attribute: its own name; cancelling saves
        # nothing and reports nothing.
        before = set(os.listdir(self.saves))
        self.controller.click_later("download-link")
        self.cancel_save("ombrel-sample.txt")
        time.sleep(1.0)
        self.assertEqual(set(os.listdir(self.saves)), before)
        self.assertEqual(self.failure_lines(), [])

        # Two downloads at once: a dialog each, each answered on its own.
        self.controller.run("document.getElementById('download-link').click(); "
                            "setTimeout(() => document.getElementById('export-image').click(), 500);")
        root = self.app_root()
        choosers = wait_until(lambda: [t for t in root.children() if t.role == "file chooser"][1:] and
                              [t for t in root.children() if t.role == "file chooser"], 10, what="two save dialogs")
        self.assertEqual(len(choosers), 2)
        names = {wait_until(lambda: self.chooser_parts(d), 10)[1]: d for d in choosers}
        self.assertEqual(set(names), {"kalvun-export.png", "ombrel-sample.txt"})
        for name, dialog in names.items():
            self.cancel_save(name, dialog)
        time.sleep(1.0)
        self.assertEqual(set(os.listdir(self.saves)), before)
        self.assertEqual(self.failure_lines(), [])

        # Choosing an existing file asks first; replacing writes the download.
        self.controller.click_later("download-link")
        dialog, field, buttons = self.save_dialog("ombrel-sample.txt")
        field.set_text(target)
        self.press(buttons, "存储")
        labels, confirm_buttons = self.described(self.wait_dialog("alert"))
        self.press(confirm_buttons, next(t for t, _ in confirm_buttons if "Replace" in t))
        self.dialog_gone(dialog)
        with open(os.path.join(ARGS.hub, "web", "sample.txt"), "rb") as f:
            sample = f.read()
        def replaced():
            with open(target, "rb") as f:
                return f.read() == sample
        wait_until(replaced, 10, what="the replaced file")

        # A destination that cannot be written: one line on standard error.
        self.controller.click_later("download-link")
        self.save_as("ombrel-sample.txt", "/proc/ombrel-sample.txt")
        wait_until(self.failure_lines, 10, what="the failure line")
        time.sleep(1.0)
        self.assertEqual(len(self.failure_lines()), 1, self.app_stderr())

        # The page is still there: downloads never replace it.
        self.assertEqual(self.controller.run("return location.href;"), PAGE_URL)

    # ---- the hub's scheme ----

    def test_pages_of_other_origins_in_the_window_get_nothing_from_the_hub(self):
        """A page of another origin that the window went on to asks the
        shell's scheme for the hub's API: the shell adds no secret, so the hub
        accepts none of it and starts nothing; back on the hub's page (a link
        to its HTTP address lands on the shell's scheme) everything works."""
        with open(self.hub_log.name) as f:
            before = len(f.read())
        self.controller.run("setTimeout(() => { location.href = %s; }, 0);" %
                            json.dumps(self.controller.url + "/hostile"))
        with self.controller.cond:
            self.assertTrue(self.controller.cond.wait_for(lambda: self.controller.reports, 20), "the page's report")
            report = self.controller.reports.pop()
        self.controller.wait_for_location("?back")
        self.assertEqual(self.controller.run("return location.href;"), PAGE_URL + "?back")
        self.assertEqual(self.controller.run("return (await fetch('/api/status')).status;"), 200)
        with open(self.hub_log.name) as f:
            since = f.read()[before:]
        # What the hub accepted before the hub's page came back.
        while_away = since.split("request GET /\n", 1)[0]
        for route in ("GET /api/status", "POST /api/type-text", "GET /api/meter"):
            self.assertNotIn("request " + route, while_away, report)
        for case in ("status", "typeText", "doubleSlash", "backslash"):
            self.assertNotEqual(report[case], 200, report)

    # ---- new windows ----

    def test_new_window_requests(self):
        self.real_click("external-link")
        wait_until(self.browser_calls, 10, what="the default browser")
        self.controller.run("""
            const mail = document.createElement('a');
            mail.id = 'test-mail-link';
            mail.href = 'mailto:someone@example.org';
            mail.target = '_blank';
            mail.textContent = 'mail';
            const button = document.createElement('button');
            button.id = 'test-open-window';
            button.textContent = 'open';
            button.onclick = () => window.open('https://example.net/from-script');
            document.querySelector('main').prepend(mail, button);
        """)
        self.real_click("test-mail-link")
        self.real_click("test-open-window")
        wait_until(lambda: len(self.browser_calls()) >= 2, 10, what="the scripted window")
        time.sleep(1.0)
        self.controller.run("document.getElementById('test-mail-link').remove(); "
                            "document.getElementById('test-open-window').remove();")
        self.assertEqual(self.browser_calls(), ["https://example.org/", "https://example.net/from-script"])
        self.assertEqual(self.controller.run("return location.href;"), PAGE_URL)

    # ---- alert and confirm ----

    def test_alert_and_confirm(self):
        self.controller.click_later("alert-button")
        alert = self.wait_dialog("alert")
        labels, buttons = self.described(alert)
        self.assertIn("Ombrel", labels)
        self.assertIn("这是一条来自 Ombrel 控制台的提示。", labels)
        self.assertEqual([t for t, _ in buttons], ["好"])
        self.press(buttons, "好")
        self.dialog_gone(alert)

        for button, shown in (("确定", "已确认"), ("取消", "已取消")):
            self.controller.click_later("confirm-button")
            alert = self.wait_dialog("alert")
            labels, buttons = self.described(alert)
            self.assertIn("Ombrel", labels)
            self.assertIn("确定要继续吗？", labels)
            self.assertEqual([t for t, _ in buttons], ["确定", "取消"])
            self.press(buttons, button)
            self.dialog_gone(alert)
            self.assertEqual(self.controller.run("return document.getElementById('confirm-result').textContent;"),
                             shown)

    # ---- certificates of local services ----

    def test_self_signed_certificates_only_for_local_host_texts(self):
        port = self.tls.port
        # A subresource that fails on its certificate cannot be retried by the
        # shell; once the certificate is accepted the page's next attempts go
        # through. Another loopback address never gets a request.
        reached = self.controller.run("""
            const reached = {};
            for (const host of ['localhost', '127.0.0.1', '127.0.0.2']) {
              reached[host] = false;
              for (let attempt = 1; attempt <= 8 && !reached[host]; attempt++) {
                try {
                  await fetch(`https://${host}:%d/fetch/${host}/${attempt}`, {cache: 'no-store'});
                  reached[host] = true;
                } catch {
                  await new Promise((r) => setTimeout(r, 250));
                }
              }
            }
            return reached;
        """ % port, timeout=60)
        self.assertEqual(reached, {"localhost": True, "127.0.0.1": True, "127.0.0.2": False})
        self.assertFalse([p for p in self.tls.paths if "127.0.0.2" in p], self.tls.paths)
        # A main-frame load through a local host text is retried by the shell
        # itself; the service sends the page back to the hub.
        self.controller.run("setTimeout(() => { location.href = 'https://localhost:%d/main/localhost'; }, 100);" % port)
        wait_until(lambda: "/main/localhost" in self.tls.paths, 10, what="the main-frame load through localhost")
        self.controller.wait_for_location("")
        # A password challenge goes on without a credential and without a
        # dialog: the service's own answer is rendered.
        self.controller.run("setTimeout(() => { location.href = 'https://localhost:%d/auth'; }, 100);" % port)
        self.controller.wait_for_location("?after-auth")
        # Through another loopback address the engine's error page stays; the
        # shell's reload (Ctrl+R) brings the hub's page back.
        self.controller.run("setTimeout(() => { location.href = 'https://127.0.0.2:%d/main/127.0.0.2'; }, 100);" % port)
        time.sleep(2.0)
        self.assertNotIn("/main/127.0.0.2", self.tls.paths)
        self._xdotool("windowfocus", "--sync", self.window)
        self._xdotool("key", "ctrl+r")
        self.controller.wait_for_location("")


class DataUrlNamesTest(ShellWebCase, unittest.TestCase):
    """Data URL downloads without a name of the page's: a launch of its own."""

    def test_data_urls_without_a_name_start_from_the_default_name(self):
        # Whatever the payload, the engine's own invention never reaches the
        # dialog: the default name takes the extension of the media type. A
        # name the page gave wins.
        cases = [
            ("an SVG image", "'data:image/svg+xml;utf8,<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>'",
             None, "kalvun-export.svg"),
            ("JSON", "'data:application/json,' + JSON.stringify({x: 1, path: 'a/b', y: 'y'})", None, "kalvun-export.json"),
            ("CSV", "'data:text/csv,a,b%0A1,2'", None, "kalvun-export.csv"),
            ("an unknown type", "'data:application/x-ombrel-test,abc'", None, "kalvun-export.png"),
            ("JSON with a download name", "'data:application/json,{}'", "报告.json", "报告.json"),
        ]
        for what, url_js, name, expected in cases:
            with self.subTest(what):
                if name is None:
                    # A navigation of the page to the data URL.
                    self.controller.run("setTimeout(() => { location.href = %s; }, 0);" % url_js)
                else:
                    self.controller.run("""
                        const link = document.createElement('a');
                        link.href = %s;
                        link.download = %s;
                        setTimeout(() => link.click(), 0);
                    """ % (url_js, json.dumps(name)))
                self.cancel_save(expected)
        time.sleep(1.0)
        self.assertEqual(self.failure_lines(), [])
        self.assertEqual(self.controller.run("return location.href;"), PAGE_URL)


    def test_save_dialog_starts_in_downloads_and_remembers_the_last_folder(self):
        def saved(path):
            wait_until(lambda: os.path.exists(path), 10, what=path)

        # A bare name lands in the folder the dialog starts in.
        self.controller.click_later("download-link")
        self.save_as("ombrel-sample.txt", "first.txt")
        saved(os.path.join(self.downloads, "first.txt"))
        elsewhere = os.path.join(self.saves, "elsewhere")
        os.makedirs(elsewhere)
        self.controller.click_later("download-link")
        self.save_as("ombrel-sample.txt", os.path.join(elsewhere, "second.txt"))
        saved(os.path.join(elsewhere, "second.txt"))
        self.controller.click_later("download-link")
        self.save_as("ombrel-sample.txt", "third.txt")
        saved(os.path.join(elsewhere, "third.txt"))
        # Once that folder is gone, the downloads folder again.
        shutil.rmtree(elsewhere)
        self.controller.click_later("download-link")
        self.save_as("ombrel-sample.txt", "fourth.txt")
        saved(os.path.join(self.downloads, "fourth.txt"))
        self.assertEqual(self.failure_lines(), [])


class DialogsFitTheScreen:
    """A save dialog on a small screen: whole, inside the screen (no panels
    here, so the work area is the screen), and the page says where the file
    went."""

    def test_save_dialog_fits_and_the_page_says_where_the_file_went(self):
        screen_width, screen_height = (int(v) for v in self.SCREEN.split("x"))
        self.controller.click_later("download-link")
        dialog, field, buttons = self.save_dialog("ombrel-sample.txt")

        def geometry():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^存储$", "getwindowgeometry",
                                  "--shell", "%@"], env=self.env, capture_output=True, text=True, timeout=10).stdout
            values = dict(line.split("=", 1) for line in out.split() if "=" in line)
            return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")) if "WIDTH" in values else None
        x, y, width, height = wait_until(geometry, 10, what="the save dialog's window")
        self.assertLessEqual(width, screen_width)
        self.assertLessEqual(height, screen_height)
        self.assertTrue(x >= 0 and y >= 0 and x + width <= screen_width and y + height <= screen_height,
                        (x, y, width, height))
        target = os.path.join(self.saves, "sample-%s.txt" % self.SCREEN)
        field.set_text(target)
        self.press(buttons, "存储")
        self.dialog_gone(dialog)
        said = wait_until(lambda: [m for m in self.controller.run(
            "return [...document.querySelectorAll('#messages .message')].map((m) => m.textContent);")
            if target in m], 10, what="the page's word on the saved file")
        self.assertEqual(said, ["已保存到：" + target])
        self.assertTrue(os.path.exists(target))


class SmallScreenDialogTest(DialogsFitTheScreen, ShellWebCase, unittest.TestCase):
    SCREEN = "800x600"


class LaptopScreenDialogTest(DialogsFitTheScreen, ShellWebCase, unittest.TestCase):
    SCREEN = "1280x800"


class SendTextTest(ShellWebCase, unittest.TestCase):
    """The page's send button against an engine that, like the real one in
    "paste and press Return" mode, presses Return wherever the focus is."""

    @classmethod
    def hub_environment(cls, tmp):
        cls.engine_log = os.path.join(tmp, "engine.log")
        engine = os.path.join(tmp, "bin", "typing-engine")
        with open(engine, "w") as f:
            f.write("#!/bin/sh\n"
                    "if [ \"$1\" = type-text ]; then\n"
                    "  cat >/dev/null\n"
                    "  echo \"$(timeout 5 xdotool getwindowfocus -f)\" >> '%s'\n"
                    "  xdotool key Return\n"
                    "  echo OK\n"
                    "  exit 0\n"
                    "fi\n"
                    "if [ \"$1\" = capture-device ]; then\n"
                    "  echo 'READY capture-device rate=48000 ch=1 device=default' >&2\n"
                    "  while head -c 9600 /dev/urandom; do sleep 0.1; done\n"
                    "  exit 0\n"
                    "fi\n"
                    "echo \"$1: not available in this build\" >&2\n"
                    "exit 1\n" % cls.engine_log)
        os.chmod(engine, 0o755)
        return {"ORVANE_AUDIO_ENGINE_BIN": engine}

    def typed_into(self):
        return words_in(self.engine_log)

    def test_meter_events_stream_through_the_shells_scheme(self):
        """The level meter's event stream, which never ends by itself, comes
        through the shell's scheme as it is made, not once it is over; closing
        it ends the engine."""
        times = self.controller.run("""
            const source = new EventSource('/api/meter?source=device');
            const times = [];
            const start = performance.now();
            source.addEventListener('level', () => times.push(performance.now() - start));
            await new Promise((resolve) => setTimeout(resolve, 2500));
            source.close();
            return times;""", timeout=15)
        self.assertGreaterEqual(len(times), 5, times)
        self.assertGreater(times[-1] - times[0], 1000, "the events arrived one by one: %r" % times)
        wait_until(lambda: subprocess.run(["pgrep", "-f", "typing-engine capture-device"],
                                          capture_output=True).returncode != 0, 10, what="the meter's engine to end")

    def button(self):
        return self.controller.run("const b = document.getElementById('send-text'); "
                                   "return [b.textContent, b.disabled, document.activeElement === b];")

    def page_state(self):
        """Where the stop button is, how many messages show, and how opaque
        the send button is drawn."""
        return self.controller.run("""
            return [document.getElementById('meter-stop').getBoundingClientRect().top,
                    document.querySelectorAll('#messages .message').length,
                    Number(getComputedStyle(document.getElementById('send-text')).opacity)];""")

    def test_send_button_counts_down_and_sends_once_per_click(self):
        self.controller.run("document.getElementById('type-text').value = '你好';")
        stop_top, _, opacity = self.page_state()
        self.assertEqual(opacity, 1)
        # Focus stays on the page: the engine's Return lands there and must
        # not press the button again.
        self.real_click("send-text")
        # The click reaches the page a moment after xdotool returns.
        text, disabled, focused = wait_until(lambda: (lambda b: b if b[0] != "发送文字" else None)(self.button()), 5,
                                             what="the click to reach the page")
        self.assertRegex(text, r"\d 秒后发送")
        self.assertEqual((disabled, focused), (True, False))
        self.assertLess(self.page_state()[2], 0.6, "a disabled button looks disabled")
        wait_until(self.typed_into, 10, what="the engine's run")
        # The answer shows over the page without moving its controls, and
        # goes away by itself; meanwhile nothing sends again.
        wait_until(lambda: self.page_state()[1] > 0, 10, what="the answer's message")
        self.assertEqual(self.page_state()[0], stop_top, "a message moved the controls")
        wait_until(lambda: self.page_state()[1] == 0, 15, interval=0.5, what="the messages to expire")
        self.assertEqual(len(self.typed_into()), 1, "one click, one request")
        self.assertEqual(self.button(), ["发送文字", False, False])
        # The countdown leaves time to focus another application, which is
        # where the engine then types.
        other = subprocess.Popen(["xmessage", "-title", "other-application", "other application"], env=self.env)
        self.addCleanup(other.kill)
        target = wait_until(lambda: self._xdotool("search", "--onlyvisible", "--name", "other-application").split(),
                            10, what="the other application's window")[0]
        self._xdotool("mousemove", "0", "0")  # a --sync move to where the pointer is never ends
        self.real_click("send-text")
        self._xdotool("windowfocus", "--sync", target)
        wait_until(lambda: len(self.typed_into()) == 2, 10, what="the second run")
        time.sleep(5)
        self.assertEqual(self.typed_into()[1], target)
        with open(self.hub_log.name) as f:
            self.assertEqual(f.read().count("request POST /api/type-text"), 2)


class PinnedAppearance:
    """The page's theme messages on one kind of desktop: a launch of its own."""

    def test_pinned_appearance_governs_widgets_decorations_and_page(self):
        desktop_dark = self.DESKTOP != "light"
        self.expect_appearance(desktop_dark, "the desktop's appearance before any message")
        for body, dark in (("light", False), ("dark", True), ("light", False), ("system", desktop_dark),
                           ("dark", True), ("system", desktop_dark)):
            self.post_theme(json.dumps(body))
            self.expect_appearance(dark, "after %r on a %s desktop" % (body, self.DESKTOP))


class LightDesktopTest(PinnedAppearance, ShellWebCase, unittest.TestCase):
    DESKTOP = "light"


class DarkVariantDesktopTest(PinnedAppearance, ShellWebCase, unittest.TestCase):
    DESKTOP = "dark variant"


class DarkThemeNameDesktopTest(PinnedAppearance, ShellWebCase, unittest.TestCase):
    DESKTOP = "dark theme name"


class MissingDarkThemeDesktopTest(PinnedAppearance, ShellWebCase, unittest.TestCase):
    DESKTOP = "dark theme name, theme not installed"


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--hub", required=True)
    parser.add_argument("--inner", action="store_true")
    parser.add_argument("--shared-network", action="store_true")
    ARGS, rest = parser.parse_known_args()
    ARGS.app, ARGS.hub = os.path.abspath(ARGS.app), os.path.abspath(ARGS.hub)
    if not ARGS.inner:
        # Port 8444 is fixed: a network namespace of its own keeps parallel
        # runs apart, and a session bus of its own carries the accessibility bus.
        # The session's accessibility bus lives under XDG_RUNTIME_DIR (else
        # under ~/.cache): a directory of this run's own keeps runs apart.
        argv = [sys.executable, os.path.abspath(__file__), "--inner", "--app", ARGS.app, "--hub", ARGS.hub] + rest
        runtime = tempfile.mkdtemp(prefix="shell-web-run-")
        try:
            env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=runtime)
            # Without the right to make a namespace, share the host's loopback
            # (ctest's resource lock on the port keeps other users away).
            isolate = may_unshare("-n")
            if not isolate:
                argv.append("--shared-network")
            return run_with_session_bus(argv, env=env, unshare=("-n",) if isolate else (), bus_folder=runtime,
                                        timeout=580)
        finally:
            shutil.rmtree(runtime, ignore_errors=True)
    if not ARGS.shared_network and not loopback_up():
        raise SystemExit("the loopback of the test's own network did not come up")
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
