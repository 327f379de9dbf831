"""The text route on wlroots: desktop-services as the seat's input method on
headless sway, committing dictations straight into the focused text field
(a GTK 3 text view, foot running a raw-mode reader) with the clipboard left
alone, and the paste serving whenever the input method cannot."""

import os
import select
import shutil
import subprocess
import sys
import time
import unittest

from desktop_world import CTL, ENGINE
from support.processes import read_line, stop, wait_until
from wayland_world import HERE, PYTHON, WaylandDesktop, start

TEXT = "你好，世界\n第二行 😀 mixed text\n第三行".encode()
# 10 000 bytes over many lines of 3-byte Chinese, 4-byte emoji and ASCII, so
# that the cuts into commits fall next to characters of every width.
LONG = "".join("长文本第%04d行 😀 ascii tail\n" % i for i in range(1000)).encode()[:9990]
LONG = LONG.decode(errors="ignore").encode()
LONG += b"x" * (10000 - len(LONG))

needs_sway = unittest.skipUnless(shutil.which("sway") and shutil.which("wl-copy") and shutil.which("foot"),
                                 "needs sway, foot and wl-clipboard")


def stderr_lines(proc, count, seconds=10):
    """The next `count` lines of proc's standard error."""
    lines, buf = [], b""
    deadline = time.monotonic() + seconds
    fd = proc.stderr.fileno()
    while len(lines) < count:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            lines.append(line.decode())
    return lines


def text_route(desktop):
    """desktop-ctl's account of the text route."""
    return subprocess.run([CTL, "text-route"], capture_output=True, env=desktop.env, timeout=10).stdout.decode()


def wait_active(test, desktop):
    """The focused field has enabled its text input (the focus comes before
    that, and a dictation in between is pasted)."""
    wait_until("the input method to be activated", lambda: "input method: active" in text_route(desktop), 20)


class Sway:
    """A headless sway with the daemon, a wl-paste --watch logger counting
    clipboard changes, and either the GTK text view or foot focused."""

    def __init__(self, test, target, layout=None):
        self.test = test
        self.desktop = WaylandDesktop(test, "sway", window=False)
        if layout:
            self.swaymsg("input", "*", "xkb_layout", layout)
        self.desktop.copy("text/plain;charset=utf-8", b"before")
        self.changes = os.path.join(self.desktop.dir, "changes")
        start(test, ["wl-paste", "--watch", "sh", "-c", "cat >/dev/null; echo change >> " + self.changes],
              self.desktop.env)
        wait_until("wl-paste --watch to start", lambda: self.change_count() == 1, 20)
        self.target = target
        if target == "gtk":
            self.desktop.open_window()
        else:
            self.desktop.open_terminal("foot", "-e")
        test.assertIn("input method for text", self.desktop.daemon_line)
        wait_active(test, self.desktop)

    def swaymsg(self, *args):
        runtime = self.desktop.runtime
        wait_until("sway's IPC socket", lambda: any(n.startswith("sway-ipc.") for n in os.listdir(runtime)), 20)
        sock = os.path.join(runtime, next(n for n in os.listdir(runtime) if n.startswith("sway-ipc.")))
        subprocess.run(["swaymsg", "-s", sock, *args], env=self.desktop.env, check=True, capture_output=True,
                       timeout=10)

    def change_count(self):
        if not os.path.exists(self.changes):
            return 0
        with open(self.changes) as f:
            return len(f.readlines())

    def engine(self, *args, stdin):
        return subprocess.run([ENGINE, "type-text", *args], input=stdin, capture_output=True,
                              env=self.desktop.env, timeout=30)

    def wait_received(self, expected, seconds=10):
        """The whole text the target holds (GTK) or was handed (foot), once it
        is `expected` or the time is up."""
        if self.target == "gtk":
            return self.desktop.wait_text(expected.decode(), seconds).encode()
        return self.desktop.terminal_bytes(expected, seconds)


@needs_sway
class InputMethodRouteTest(unittest.TestCase):
    def test_text_arrives_exactly_and_the_clipboard_never_changes(self):
        # (target, keyboard layout); a terminal takes Return as a carriage return
        for target, layout in (("gtk", None), ("foot", None), ("gtk", "ru"), ("foot", "ru")):
            with self.subTest(target=target, layout=layout):
                sway = Sway(self, target, layout)
                # Return and Ctrl+Return: GTK's view breaks the line for both;
                # foot hands its program a carriage return, and Ctrl+Return in
                # its modifyOtherKeys form.
                ret, cmd_ret = (b"\n", b"\n") if target == "gtk" else (b"\r", b"\x1b[27;5;13~")
                expected = b""
                for mode, tail in ((b"none", b""), (b"enter", ret), (b"cmd_enter", b"")):
                    result = sway.engine("--send-mode", mode, stdin=TEXT)
                    self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
                    self.assertIn("through the seat's input method: taken", stderr_lines(sway.desktop.daemon, 1)[0])
                    expected += TEXT + tail
                    if mode != b"cmd_enter":
                        self.assertEqual(sway.wait_received(expected), expected)
                result = sway.engine("--send-mode", "none", stdin=LONG)
                self.assertEqual((result.returncode, result.stdout), (0, b"OK\n"))
                got = sway.wait_received(expected + cmd_ret + LONG)
                self.assertEqual(got, expected + cmd_ret + LONG)
                self.assertEqual(sway.desktop.paste("text/plain;charset=utf-8"), b"before")
                self.assertEqual(sway.change_count(), 1, "the clipboard changed")
                self.assertIn("last dictation: dictation of 10000 bytes through the seat's input method: taken",
                              text_route(sway.desktop))

    def test_the_paste_serves_when_the_input_method_cannot(self):
        cases = [
            # (what keeps the input method out, the daemon's reason)
            ("holder", "another input method holds the seat"),
            ("no text input", "no active text-input"),
        ]
        for case, reason in cases:
            with self.subTest(case=case):
                desktop = WaylandDesktop(self, "sway", window=False)
                window_env = desktop.env
                holder = None
                if case == "holder":
                    holder = desktop.hold_input_method()
                else:
                    # GTK's own input method: the view never enables a text input.
                    window_env = dict(desktop.env, GTK_IM_MODULE="gtk-im-context-simple")
                desktop.daemon, _ = desktop.start_daemon()
                desktop.window = start(self, [PYTHON, os.path.join(HERE, "gtk_text_window.py")], window_env,
                                       stdout=subprocess.PIPE)
                self.assertEqual(read_line(desktop.window, 30), "READY\n")
                desktop.copy("text/plain;charset=utf-8", b"before")
                result = desktop.engine("type-text", "--send-mode", "none", stdin=TEXT)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
                self.assertEqual(desktop.wait_text(TEXT.decode()), TEXT.decode())
                line = stderr_lines(desktop.daemon, 1)[0]
                self.assertIn("the paste serves", line)
                self.assertIn(reason, line)
                self.assertEqual(desktop.paste("text/plain;charset=utf-8"), b"before")
                if holder:
                    # Once the other input method quits, the daemon takes the
                    # seat at the next dictation (which the paste still
                    # serves), and the one after goes in directly.
                    stop(holder)
                    self.assertEqual(desktop.engine("type-text", "--send-mode", "none", stdin=b"2").returncode, 0)
                    wait_active(self, desktop)
                    result = desktop.engine("type-text", "--send-mode", "none", stdin=b"3")
                    self.assertEqual((result.returncode, result.stdout), (0, b"OK\n"))
                    self.assertEqual(desktop.wait_text(TEXT.decode() + "23"), TEXT.decode() + "23")
                    self.assertIn("through the seat's input method: taken", stderr_lines(desktop.daemon, 2)[-1])

    def test_a_busy_text_field_is_never_reported_as_served(self):
        desktop = WaylandDesktop(self, "sway")
        wait_active(self, desktop)
        desktop.copy("text/plain;charset=utf-8", b"before")
        expected = ""
        # (how long the view is stopped, taken within the bound)
        for frozen_s, taken in ((0.5, True), (3.0, False)):
            with self.subTest(frozen_s=frozen_s):
                code, out, err = desktop.engine_while_frozen(frozen_s, "type-text", stdin=TEXT)
                self.assertEqual(code, 0 if taken else 8)
                if taken:
                    self.assertEqual((out, err), (b"OK\n", b""))
                    expected += TEXT.decode() + "\n"
                    self.assertEqual(desktop.wait_text(expected), expected)
                else:
                    # Not claimed, not pasted a second time, no Return: it
                    # arrives once the view wakes.
                    self.assertEqual((out, err), (b"", b"PASTE_NOT_TAKEN\n"))
                    expected += TEXT.decode()
                    self.assertEqual(desktop.wait_text(expected), expected)
                    self.assertEqual(desktop.wait_text("never", seconds=0.5), expected)
                self.assertEqual(desktop.paste("text/plain;charset=utf-8"), b"before")


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
