"""desktop-services on Wayland: headless mutter (GNOME) and sway (wlroots)
with a native Wayland GTK 3 text view as the focused window, another
program's clipboard set through the compositor, and the engine run as the hub
runs it."""

import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

from desktop_world import DAEMON, ENGINE
from support.processes import stop, wait_until
from test_desktop_x11 import start_xvfb
from wayland_world import WaylandDesktop, start

TEXT = "你好，世界\n第二行 😀 mixed text\n第三行".encode()

needs_mutter = unittest.skipUnless(shutil.which("mutter") and shutil.which("dbus-daemon"), "needs mutter")
needs_sway = unittest.skipUnless(shutil.which("sway") and shutil.which("wl-copy"), "needs sway and wl-clipboard")
needs_kwin = unittest.skipUnless(os.path.exists("/usr/bin/kwin_wayland") and shutil.which("wl-copy"),
                                 "needs kwin-wayland and wl-clipboard")


class BackendChoiceTest(unittest.TestCase):
    @needs_mutter
    def test_gnome_session_with_an_x_display_beside_it(self):
        desktop = WaylandDesktop(self, "gnome", window=False)
        with_x = dict(desktop.env, DISPLAY=start_xvfb(self))
        cases = [
            # (daemon options, environment changes, the backend it serves)
            ((), {}, "serving GNOME"),
            (("--x11",), {}, "serving X11"),
            (("--stand-in",), {}, "serving stand-in"),
            ((), {"WAYLAND_DISPLAY": None, "XDG_SESSION_TYPE": "wayland"}, "serving GNOME"),
            # A Wayland session whose compositor offers nothing we can use
            # (yet): it waits for it, granting nothing meanwhile, and never
            # takes X11 (its keys would reach no Wayland window) nor the
            # stand-in (no application would see its pasteboard).
            ((), {"WAYLAND_DISPLAY": "wayland-none", "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"},
             "waiting for the compositor"),
        ]
        for args, changes, expected in cases:
            with self.subTest(args=args, changes=changes):
                env = dict(with_x)
                for name, value in changes.items():
                    if value is None:
                        env.pop(name)
                    else:
                        env[name] = value
                daemon, line = desktop.start_daemon(*args, env=env)
                self.assertIn(expected, line)
                granted = subprocess.run([os.environ["ORVANE_ENGINE"], "check-accessibility"], capture_output=True,
                                         env=env, timeout=10).stdout
                trusted = b"true" if expected in ("serving GNOME", "serving X11") else b"false"
                self.assertEqual(granted, b'{"granted":%s}\n' % trusted)
                daemon.terminate()
                daemon.wait(10)
        env = dict(with_x, WAYLAND_DISPLAY="wayland-none", DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
        forced = subprocess.run([DAEMON, "--wayland"], capture_output=True, env=env, timeout=20)
        self.assertEqual(forced.returncode, 1)
        self.assertIn(b"no Wayland display answers", forced.stderr)

    @needs_sway
    def test_wlroots_session(self):
        desktop = WaylandDesktop(self, "sway", window=False)
        _, line = desktop.start_daemon()
        self.assertIn("serving wlroots", line)
        self.assertIn("Wayland session", line)
        self.assertEqual(desktop.engine("check-accessibility").stdout, b'{"granted":true}\n')

    @needs_kwin
    def test_kde_session(self):
        # KWin offers its fake input only to a program a desktop file names:
        # without one nothing is granted, and the reason says so.
        for entry, expected, granted in ((True, "serving KDE Plasma", b"true"),
                                         (False, "waiting for the compositor", b"false")):
            with self.subTest(entry=entry):
                desktop = WaylandDesktop(self, "kde", window=False, kde_entry=entry)
                _, line = desktop.start_daemon()
                self.assertIn(expected, line)
                if not entry:
                    self.assertIn("fake input", line)
                self.assertEqual(desktop.engine("check-accessibility").stdout, b'{"granted":%s}\n' % granted)


class TypeTextCases:
    """Shared by both compositors: `kind` names the desktop."""

    kind = ""
    options = {}

    def test_text_lands_exactly_and_the_clipboard_is_kept(self):
        desktop = WaylandDesktop(self, self.kind, **self.options)
        expected = ""
        for mode, tail in (("none", ""), ("enter", "\n")):
            with self.subTest(mode=mode):
                before = ("before %s 📋" % mode).encode()
                desktop.copy("text/plain;charset=utf-8", before)
                result = desktop.engine("type-text", "--send-mode", mode, stdin=TEXT)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
                expected += TEXT.decode() + tail
                self.assertEqual(desktop.wait_text(expected), expected)
                self.assertEqual(desktop.paste("text/plain;charset=utf-8"), before)

    def test_busy_window_gets_the_dictation_never_the_old_clipboard(self):
        desktop = WaylandDesktop(self, self.kind, **self.options)
        pid = desktop.window.pid
        expected = ""
        # (how long the window is stopped while the keys arrive, taken within the bound)
        for frozen_s, taken in ((0.5, True), (3.0, False)):
            with self.subTest(frozen_s=frozen_s):
                desktop.copy("text/plain;charset=utf-8", b"old clipboard")
                os.kill(pid, signal.SIGSTOP)
                self.addCleanup(os.kill, pid, signal.SIGCONT)
                engine = subprocess.Popen([ENGINE, "type-text"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, env=desktop.env)
                self.addCleanup(stop, engine)
                engine.stdin.write(TEXT)
                engine.stdin.close()
                time.sleep(frozen_s)
                os.kill(pid, signal.SIGCONT)
                self.assertEqual(engine.wait(timeout=20), 0 if taken else 8)
                out, err = engine.stdout.read(), engine.stderr.read()
                if taken:
                    self.assertEqual((out, err), (b"OK\n", b""))
                    expected += TEXT.decode() + "\n"  # Return after the paste
                    self.assertEqual(desktop.wait_text(expected), expected)
                    self.assertEqual(desktop.paste("text/plain;charset=utf-8"), b"old clipboard")
                else:
                    self.assertEqual((out, err), (b"", b"PASTE_NOT_TAKEN\n"))
                    # It pastes once it wakes, the dictation still, and no Return;
                    # after that late fetch the daemon puts the old clipboard back.
                    expected += TEXT.decode()
                    self.assertEqual(desktop.wait_text(expected), expected)
                    self.assertEqual(desktop.wait_text("never", seconds=0.5), expected)
                    # Each read is a transfer too, which the restore waits out: read seldom.
                    deadline = time.monotonic() + 10
                    while (now := desktop.paste("text/plain;charset=utf-8")) != b"old clipboard":
                        self.assertLess(time.monotonic(), deadline, "the old clipboard did not come back: %r" % now)
                        time.sleep(1)


    def test_nothing_copied_and_a_copy_from_before_the_daemon(self):
        # A fresh session has no owner: that is an empty clipboard, not a
        # failed read. A copy made before the daemon (re)starts is read from
        # the compositor's own offer, every type of it.
        desktop = WaylandDesktop(self, self.kind)
        self.assertEqual(desktop.pasteboard()["items"], [])
        result = desktop.engine("type-text", "--send-mode", "none", stdin=TEXT)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
        self.assertEqual(desktop.wait_text(TEXT.decode()), TEXT.decode())
        self.assertEqual(desktop.pasteboard()["items"], [])

        stop(desktop.daemon)
        if self.kind == "gnome":
            types = [("text/plain;charset=utf-8", "copied before 📋"), ("text/html", "<b>copied</b> before"),
                     ("application/x-note", "an application's own")]
            desktop.copy(types[0][0], types[0][1].encode(), *[x for pair in types[1:] for x in pair])
        else:
            types = [("text/plain", "copied before 📋")]
            desktop.copy(types[0][0], types[0][1].encode())
        desktop.daemon, _ = desktop.start_daemon()
        held = [data for item in desktop.pasteboard()["items"] for data in item.values()]
        for _, data in types:
            self.assertIn(data.encode(), held)
        result = desktop.engine("type-text", "--send-mode", "none", stdin=b"again")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
        self.assertEqual(desktop.wait_text(TEXT.decode() + "again"), TEXT.decode() + "again")
        for mime, data in types:
            self.assertEqual(desktop.paste(mime), data.encode(), mime)


class TerminalTest(unittest.TestCase):
    """A terminal takes Ctrl+V as the byte 0x16: the daemon learns from the
    compositor what has the focus and presses the terminal's own paste key.
    A raw-mode reader inside the terminal sees exactly what it sends. (Another
    input method holds the seat on sway, so the paste serves.)"""

    def paste_into(self, kind, *terminal, desktop=None):
        desktop = desktop or WaylandDesktop(self, kind, window=False, input_method_holder=kind == "sway")
        desktop.open_terminal(*terminal)
        desktop.copy("text/plain", b"kept")
        result = desktop.engine("type-text", stdin="终端 paste 😀\nline two".encode())
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
        # The terminal sends a pasted line feed as a carriage return; Return follows.
        expected = "终端 paste 😀\rline two\r".encode()
        self.assertEqual(desktop.terminal_bytes(expected), expected)
        self.assertEqual(desktop.paste("text/plain"), b"kept")

    @needs_sway
    @unittest.skipUnless(shutil.which("foot") and shutil.which("alacritty"), "needs foot and alacritty")
    def test_foot_and_alacritty_on_sway(self):
        for terminal in (("foot", "-e"), ("alacritty", "-e")):
            with self.subTest(terminal=terminal[0]):
                self.paste_into("sway", *terminal)

    @needs_mutter
    @unittest.skipUnless(shutil.which("gnome-terminal"), "needs gnome-terminal")
    def test_gnome_terminal_on_mutter(self):
        # mutter says nothing about the focus; the accessibility bus does.
        desktop = WaylandDesktop(self, "gnome", window=False)
        desktop.prepare_gnome_terminal()
        self.paste_into("gnome", "gnome-terminal", "--wait", "--", desktop=desktop)

    @needs_kwin
    @unittest.skipUnless(shutil.which("konsole"), "needs konsole")
    def test_konsole_on_kwin(self):
        self.paste_into("kde", "konsole", "-e")


class StartOrderTest(unittest.TestCase):
    """A daemon started before its compositor (a login unit may be) waits
    for the compositor's route, granting nothing meanwhile, and serves it as
    soon as it answers; when the compositor goes and comes back (the unit's
    restart, 3 s later) it serves again, and never exits."""

    def around_the_compositor(self, kind):
        desktop = WaylandDesktop(self, kind, window=False)
        desktop.stop_compositor()
        daemon, line = desktop.start_daemon()
        self.assertIn("waiting for the compositor", line)
        self.assertEqual(desktop.engine("check-accessibility").stdout, b'{"granted":false}\n')

        def granted(expected):
            wait_until("check-accessibility to answer %s" % expected,
                       lambda: desktop.engine("check-accessibility").stdout == b'{"granted":%s}\n' % expected, 30)

        for restart in (False, True):
            with self.subTest(restart=restart):
                if restart:
                    desktop.stop_compositor()
                    granted(b"false")
                    time.sleep(3)
                desktop.start_compositor()
                granted(b"true")
                desktop.open_window(daemon=False)
                result = desktop.engine("type-text", "--send-mode", "none", stdin=TEXT)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
                self.assertEqual(desktop.wait_text(TEXT.decode()), TEXT.decode())
                stop(desktop.window)
        self.assertIsNone(daemon.poll())

    @needs_mutter
    def test_gnome(self):
        self.around_the_compositor("gnome")

    @needs_sway
    def test_sway(self):
        self.around_the_compositor("sway")

    @needs_kwin
    def test_kwin(self):
        self.around_the_compositor("kde")


class ClipboardManagerTest(unittest.TestCase):
    """Clipboard managers read every new selection through data-control,
    copyq again some 50 and 200 ms later, after the paste key: their reads
    are not the application's paste. With the text view stopped past the
    bound only the managers read, and the dictation is not said to be taken."""

    def with_managers(self, kind):
        desktop = WaylandDesktop(self, kind, input_method_holder=kind == "sway")
        env = dict(desktop.env, HOME=desktop.dir)
        start(self, ["copyq"], env)
        history = os.path.join(desktop.dir, "history")
        # As cliphist records: a program wl-paste runs on every new selection.
        start(self, ["wl-paste", "--watch", "sh", "-c", "cat >> " + history], env)
        desktop.copy("text/plain", b"managers see this")
        wait_until("copyq to keep the copy", lambda: subprocess.run(
            ["copyq", "read", "0"], capture_output=True, env=env, timeout=10).stdout == b"managers see this", 30)
        expected = ""
        for frozen_s, taken in ((0.0, True), (3.0, False)):
            with self.subTest(frozen_s=frozen_s):
                code, out, err = desktop.engine_while_frozen(frozen_s, "type-text", "--send-mode", "enter",
                                                             stdin=TEXT)
                expected += TEXT.decode() + ("\n" if taken else "")
                if taken:
                    self.assertEqual((code, out, err), (0, b"OK\n", b""))
                else:
                    self.assertEqual((code, out), (8, b""))
                    self.assertIn(b"PASTE_NOT_TAKEN", err)
                self.assertEqual(desktop.wait_text(expected), expected)
        with open(history, "rb") as f:
            self.assertIn(TEXT, f.read())  # the managers did read the dictation

    @needs_sway
    @unittest.skipUnless(shutil.which("copyq"), "needs copyq")
    def test_copyq_and_wl_paste_watch_on_sway(self):
        self.with_managers("sway")

    @needs_kwin
    @unittest.skipUnless(shutil.which("copyq"), "needs copyq")
    def test_copyq_and_wl_paste_watch_on_kwin(self):
        self.with_managers("kde")


class LayoutTest(unittest.TestCase):
    """The paste key reaches the application whatever layout the user has:
    non-Latin layouts lack the keysym "v" in their group."""

    def paste_with(self, desktop):
        desktop.copy("text/plain;charset=utf-8", b"kept")
        result = desktop.engine("type-text", stdin=TEXT)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
        expected = desktop.text + TEXT.decode() + "\n"
        self.assertEqual(desktop.wait_text(expected), expected)
        self.assertEqual(desktop.paste("text/plain;charset=utf-8"), b"kept")

    @needs_mutter
    def test_gnome_layouts(self):
        # "ru,us" is ru active with us beside it, as mutter starts in the first group.
        for layout in ("ru", "ru,us", "us,ru"):
            with self.subTest(layout=layout):
                self.paste_with(WaylandDesktop(self, "gnome", layout=layout))

    @needs_mutter
    @unittest.skipUnless(shutil.which("gnome-terminal"), "needs gnome-terminal")
    def test_gnome_terminal_where_no_group_has_a_v(self):
        # Not served: the terminal pastes neither Shift+Insert (the primary
        # selection) nor Ctrl+Shift with V's key (a letter). Nothing is typed
        # and nothing says OK.
        desktop = WaylandDesktop(self, "gnome", window=False, layout="ru")
        desktop.prepare_gnome_terminal()
        desktop.open_terminal("gnome-terminal", "--wait", "--")
        result = desktop.engine("type-text", stdin=TEXT)
        self.assertEqual((result.returncode, result.stdout), (8, b""))
        self.assertIn(b"PASTE_NOT_TAKEN", result.stderr)
        self.assertEqual(desktop.terminal_bytes(b"(what it got after a second)", seconds=1), b"")

    @needs_kwin
    def test_kwin_layouts(self):
        for layout in ("ru", "us,ru"):
            with self.subTest(layout=layout):
                desktop = WaylandDesktop(self, "kde", layout=layout)
                desktop.copy("text/plain", b"kept")
                result = desktop.engine("type-text", stdin=TEXT)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
                expected = TEXT.decode() + "\n"
                self.assertEqual(desktop.wait_text(expected), expected)
                self.assertEqual(desktop.paste("text/plain"), b"kept")

    @needs_sway
    def test_sway_layout_chosen_at_run_time(self):
        # sway applies the user's choice to our virtual keyboard too (the
        # paste: another input method holds the seat).
        desktop = WaylandDesktop(self, "sway", input_method_holder=True)
        self.paste_with(desktop)
        desktop.swaymsg("input", "*", "xkb_layout", "ru")
        for _ in range(2):
            self.paste_with(desktop)


@needs_mutter
class GnomeTypeTextTest(TypeTextCases, unittest.TestCase):
    kind = "gnome"


@needs_sway
class WlrootsTypeTextTest(TypeTextCases, unittest.TestCase):
    """The paste on sway: another input method holds the seat (the daemon's
    own text route is test_desktop_input_method.py's)."""

    kind = "sway"
    options = {"input_method_holder": True}


@needs_kwin
class KdeTypeTextTest(TypeTextCases, unittest.TestCase):
    kind = "kde"


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
