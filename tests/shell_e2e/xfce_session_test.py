#!/usr/bin/env python3
"""OrvaneAudio in a real XFCE 4.18 session: the package installed at its
prefix (a staged install, mounted there in a mount namespace of the test's
own), xfce4-session with its window manager and panel on a virtual display,
with a session bus and HOME of its own and no user manager, as on a desktop
whose session never reaches graphical-session.target.

What counts is what XFCE's own programs do and show: xfce4-session's autostart
starting the desktop services, its saved and restored session, the panel's
tray (its embedded XEmbed icons and the items at its StatusNotifier watcher).

Usage: xfce_session_test.py --build BUILD_DIR [unittest arguments]
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time
import unittest

import install_test  # tests/install, on the path from CMake: the staged install
import shell_e2e
from support import xfce
from support.processes import wait_until

PREFIX = install_test.PREFIX
APP_ID = "com.orvaneworks.OrvaneAudio"
SHELL = PREFIX + "/" + install_test.APP + "/Contents/MacOS/OrvaneAudio"
ENGINE = PREFIX + "/" + install_test.RESOURCES + "/bin/orvane-audio-engine"
DAEMON = PREFIX + "/lib/ombrel/desktop-services"
DESKTOP_ENTRY = PREFIX + "/share/applications/%s.desktop" % APP_ID
AUTOSTART = PREFIX + "/etc/xdg"  # the prefix's XDG configuration folder: autostart/ is in it
MOUNTED = False  # whether the staged install is mounted at PREFIX, set in main()


def program_of(pid):
    try:
        return os.path.realpath("/proc/%d/exe" % pid)
    except OSError:
        return ""


def environment_of(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            pairs = [entry.split(b"=", 1) for entry in f.read().split(b"\0") if b"=" in entry]
        return {k.decode(errors="replace"): v.decode(errors="replace") for k, v in pairs}
    except OSError:
        return {}


def state_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[1])
    except OSError:
        return None, None


class XfceSessionTest(unittest.TestCase):
    def setUp(self):
        lacking = xfce.missing()
        if lacking:
            self.skipTest("no XFCE session on this machine: missing " + ", ".join(lacking))
        if not MOUNTED:
            self.skipTest("needs a mount namespace to put the staged package at " + PREFIX)
        self.display = shell_e2e.Session()
        self.addCleanup(self.display.close)
        self.stderr_files = []

    def tearDown(self):
        # Whatever the session does, the application never warns about its
        # own use of GTK: the instances the test started, and the one the
        # session restored (its output goes to the session's).
        texts = []
        for path in self.stderr_files:
            with open(path, errors="replace") as f:
                texts.append(f.read())
        if getattr(self, "xfce", None) is not None:
            texts.append("".join(line for line in self.xfce.log().splitlines(True) if "(OrvaneAudio:" in line))
        for text in texts:
            self.assertNotRegex(text, r"Gtk-(CRITICAL|WARNING)")

    def login(self, autostart=True):
        """An XFCE session on the test's display: the package's autostart
        entries (or none) before XFCE's defaults, its desktop entries."""
        config = [AUTOSTART] if autostart else []
        self.xfce = xfce.XfceSession(self.display.env(), config_dirs=config, data_dirs=[PREFIX + "/share"],
                                     path_dirs=[PREFIX + "/bin"])
        self.addCleanup(self.xfce.close)
        self.xfce.start()
        return self.xfce

    def ours(self, program):
        """Pids of the running processes of this session made from `program`."""
        target = os.path.realpath(program)
        return sorted(pid for pid in xfce.processes_with("HOME", self.display.home)
                      if program_of(pid) == target and state_of(pid)[0] not in (None, "Z"))

    def launch(self):
        """OrvaneAudio as the user starts it: its desktop entry through GIO
        (`gio launch`, as a menu does; the application inherits its output)."""
        name = "app-stderr-%d.txt" % len(self.stderr_files)
        self.stderr_files.append(os.path.join(self.display.dir, name))
        return self.display.spawn(["gio", "launch", DESKTOP_ENTRY], self.xfce.env(), stdout=subprocess.DEVNULL,
                                  stderr=self.display.output_file(name))

    def wait_window(self, seconds=40):
        return wait_until("the Ombrel window", self.display_windows, seconds, 0.1)

    def display_windows(self):
        try:
            return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Ombrel$"], env=self.xfce.env(),
                                  capture_output=True, text=True, timeout=10).stdout.split()
        except subprocess.TimeoutExpired:
            return []

    def icons(self):
        """The icons of OrvaneAudio in the panel's tray: (legacy icons,
        StatusNotifier items), each with its process."""
        shells = set(self.ours(SHELL))
        legacy = [icon for icon in self.xfce.embedded_icons() if icon[0] in shells]
        items = [item for item in self.xfce.status_notifier_items() if item[0] in shells]
        return legacy, items

    def assert_one_icon(self, what, settle=3.0):
        """One Ombrel icon shows, and still after `settle` seconds: the
        StatusNotifier item, no legacy icon, one process."""
        def one():
            legacy, items = self.icons()
            return not legacy and len(items) == 1
        try:
            wait_until("one icon " + what, one, 20, 0.2)
            time.sleep(settle)
            legacy, items = self.icons()
            self.assertEqual((legacy, len(items)), ([], 1), what)
        except AssertionError as error:
            shot = self.xfce.screenshot(os.path.join(self.display.dir, "panel.png"))
            raise AssertionError("%s; legacy icons %r, items %r, shells %r, all embedded %r, all items %r (%s)" % (
                error, *self.icons(), self.ours(SHELL), self.xfce.embedded_icons(),
                self.xfce.status_notifier_items(), shot))
        self.assertEqual(len(self.ours(SHELL)), 1, "one OrvaneAudio process " + what)

    # ---- tests ----

    def test_at_login_the_desktop_services_start_and_text_lands(self):
        """Nothing started by hand: XFCE's autostart runs the package's entry,
        so a daemon serves the session's display; OrvaneAudio, launched from
        its desktop entry, uses it (and starts none of its own), and the
        engine answers granted and types into a GTK view."""
        self.login()
        daemons = wait_until("the desktop services started at login", lambda: self.ours(DAEMON), 20, 0.1)
        self.assertEqual(len(daemons), 1)
        # xfce4-session gives its children the display's full name (":0.0").
        self.assertIn(environment_of(daemons[0]).get("DISPLAY"),
                      (self.display.display, self.display.display + ".0"))
        self.launch()
        self.wait_window()
        shell_e2e.assert_text_lands(self, self.display, ENGINE, self.xfce.env(), "听写的文字 ✓ XFCE")
        self.assertEqual(self.ours(DAEMON), daemons, "the application leaves the session's daemon alone")

    def test_without_the_autostart_entry_the_application_starts_the_desktop_services(self):
        self.login(autostart=False)
        self.assertEqual(self.ours(DAEMON), [], "nothing starts the daemon at login")
        self.launch()
        self.wait_window()
        shells = wait_until("the application", lambda: self.ours(SHELL), 10)
        daemons = wait_until("the application's own daemon", lambda: self.ours(DAEMON), 20, 0.1)
        self.assertEqual([state_of(pid)[1] for pid in daemons], shells)
        shell_e2e.assert_text_lands(self, self.display, ENGINE, self.xfce.env(), "听写的文字 ✓ XFCE")
        # The session settings' "Quit Program": the session manager stops its
        # client, which quits and takes its daemon and hub with it.
        self.xfce.gdbus("--dest", "org.xfce.SessionManager", "--object-path",
                        "/org/xfce/SessionClients/" + APP_ID.replace(".", "_"), "--method",
                        "org.xfce.Session.Client.Terminate")
        wait_until("the application to quit", lambda: not self.ours(SHELL) and not self.ours(DAEMON), 15, 0.1)
        wait_until("the hub to stop", lambda: not shell_e2e.port_open(), 10, 0.1)

    def test_one_icon_beside_the_panel_and_after_it_restarts(self):
        """One icon beside the running panel and after `xfce4-panel -r`, also
        when the panel restarts while the application's main loop is held up
        (stopped here; at a login it is busy building its window while the
        panel comes up): the watcher's going and coming then arrive at once,
        and the indicator library's fallback timer, started at the going,
        ends after the item has been registered with the new watcher."""
        self.login()
        self.launch()
        self.wait_window()
        self.assert_one_icon("beside the running panel")
        self.xfce.restart_panel()
        self.assert_one_icon("after xfce4-panel -r")
        shell = self.ours(SHELL)[0]
        os.kill(shell, signal.SIGSTOP)
        try:
            self.xfce.restart_panel()
        finally:
            os.kill(shell, signal.SIGCONT)
        self.assert_one_icon("after xfce4-panel -r while the application was held up")

    def test_one_icon_when_the_application_starts_before_the_panel(self):
        self.login()
        self.xfce.quit_panel()
        self.launch()
        self.wait_window()
        self.xfce.start_panel()
        self.assert_one_icon("with the panel started after the application")

    def test_one_application_and_one_icon_after_xfce_restores_the_session(self):
        """Logging out with the window open saves the session; at the next
        login XFCE restores it: one OrvaneAudio runs, with one icon, and one
        desktop services daemon serves (XFCE runs the autostart entries after
        the restored clients, so the application may well have started its
        own first; the later one finds the socket taken and ends)."""
        self.login()
        self.launch()
        self.wait_window()
        self.assert_one_icon("before the logout")
        self.xfce.logout()
        wait_until("the application to end with the session", lambda: not self.ours(SHELL), 20, 0.1)
        # Registered over D-Bus (GTK's session client), remembered once, by
        # its desktop entry's command.
        saved = [line.split("=", 1)[1] for line in self.xfce.saved_session().splitlines()
                 if re.match(r"Client\d+_RestartCommand=", line)]
        self.assertEqual([command for command in saved if "OrvaneAudio" in command], [PREFIX + "/bin/OrvaneAudio"])
        self.xfce.start()
        self.wait_window()
        self.assert_one_icon("after the session was restored")
        wait_until("one desktop services daemon", lambda: len(self.ours(DAEMON)) == 1, 15, 0.1)
        shell_e2e.assert_text_lands(self, self.display, ENGINE, self.xfce.env(), "听写的文字 ✓ XFCE")


def mount_namespace():
    try:
        return os.readlink("/proc/self/ns/mnt")
    except OSError:
        return None


def main():
    global MOUNTED
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--outer-namespace", default=None, help=argparse.SUPPRESS)
    args, rest = parser.parse_known_args()
    build = os.path.abspath(args.build)
    if not args.inner:
        shell_e2e.isolate([os.path.abspath(__file__), "--build", build, "--outer-namespace",
                           mount_namespace() or "", *rest])
    shell_e2e.enter_isolation()
    install_test.BUILD = build
    staged = install_test.StagedInstall()
    try:
        # The package where it is installed, in this mount namespace alone.
        apart = bool(args.outer_namespace) and mount_namespace() not in (None, args.outer_namespace)
        MOUNTED = apart and subprocess.run(["mount", "--bind", staged.root, PREFIX],
                                           capture_output=True).returncode == 0
        result = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False).result
    finally:
        if MOUNTED:
            subprocess.run(["umount", "-l", PREFIX], capture_output=True)
        staged.close()
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
