"""desktop-services on X11 under a private Xvfb, with peers we did not write:
a GTK 3 text view as the focused window and xclip as another program using
the CLIPBOARD. The engine runs as the hub runs it."""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from desktop_world import CTL, DAEMON, ENGINE
from support.processes import read_line, stop
from support.xvfb import Xvfb

HERE = os.path.dirname(os.path.abspath(__file__))
TEXT = "你好，世界\n第二行 mixed text\n第三行".encode()
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + bytes(range(256)) * 4

needs_x = unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xclip"), "needs Xvfb and xclip")


def start_xvfb(test, *extra):
    """A private display; its name (":N")."""
    xvfb = Xvfb("640x480x24", extra)
    test.addCleanup(xvfb.close)
    return xvfb.display


# Window managers as the tests run them: a home folder of their own with
# what they read there, and their command.
WINDOW_MANAGERS = {
    # Focus follows the pointer at PointerRoot; new windows placed without a click.
    # Xvfb has the "fixed" font only.
    "twm": ({".twmrc": "RandomPlacement\nUsePPosition \"on\"\n" +
                       "".join('%sFont "fixed"\n' % f for f in ("Title", "Resize", "Menu", "Icon", "IconManager"))},
            ["twm"]),
    "icewm": ({}, ["icewm"]),
}


class X11Desktop:
    """wm: a window manager of WINDOW_MANAGERS started before anything else."""

    def __init__(self, test, xvfb=(), window=True, wm=None):
        self.test = test
        self.dir = tempfile.mkdtemp(prefix="desktop-x11-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.display = start_xvfb(test, *xvfb)
        self.socket = os.path.join(self.dir, "desktop.sock")
        self.env = dict(os.environ, DISPLAY=self.display, DESKTOP_SERVICES_SOCKET=self.socket)
        if wm:
            files, command = WINDOW_MANAGERS[wm]
            home = os.path.join(self.dir, "home")
            os.makedirs(home)
            for name, text in files.items():
                with open(os.path.join(home, name), "w") as f:
                    f.write(text)
            self.env["HOME"] = home
            manager = subprocess.Popen(command, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            test.addCleanup(stop, manager)
            # Up once it has taken the root's substructure redirection.
            deadline = time.monotonic() + 20
            while not wm_running(self.display):
                test.assertIsNone(manager.poll(), wm + " ended")
                test.assertLess(time.monotonic(), deadline, wm + " did not start")
                time.sleep(0.1)
        self.daemon = subprocess.Popen([DAEMON, "--socket", self.socket, "--x11"], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, env=self.env)
        test.addCleanup(stop, self.daemon)
        test.assertEqual(read_line(self.daemon, 10), "READY %s\n" % self.socket)
        self.text = ""
        if window:
            self.window = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "gtk_text_window.py")],
                                           stdout=subprocess.PIPE, env=self.env)
            test.addCleanup(stop, self.window)
            test.assertEqual(read_line(self.window, 20), "READY\n")

    def wait_text(self, expected, seconds=10):
        """Waits until the text view holds `expected`; returns what it holds."""
        deadline = time.monotonic() + seconds
        while self.text != expected:
            line = read_line(self.window, max(0.0, deadline - time.monotonic()))
            if line is None:
                break
            if line != "READY\n":  # the focus again (a window manager's doing)
                self.text = json.loads(line)
        return self.text

    def engine(self, *args, stdin=b"", env=None):
        return subprocess.run([ENGINE, *args], input=stdin, capture_output=True, env=env or self.env, timeout=30)

    def xclip_in(self, data, target=None):
        """xclip takes the CLIPBOARD with data (it forks and serves until
        another program takes the selection or the display ends)."""
        args = ["xclip", "-selection", "clipboard", "-i"] + (["-t", target] if target else [])
        subprocess.run(args, input=data, env=self.env, timeout=10, check=True)
        deadline = time.monotonic() + 5
        while self.xclip_out(target) != data:
            self.test.assertLess(time.monotonic(), deadline, "xclip did not take the clipboard")
            time.sleep(0.05)

    def wait_clipboard(self, expected, target=None, seconds=10):
        deadline = time.monotonic() + seconds
        while (now := self.xclip_out(target)) != expected:
            self.test.assertLess(time.monotonic(), deadline, "the clipboard holds %r" % now[:200])
            time.sleep(0.2)

    def xclip_out(self, target=None):
        args = ["xclip", "-selection", "clipboard", "-o"] + (["-t", target] if target else [])
        return subprocess.run(args, capture_output=True, env=self.env, timeout=10).stdout


HUNG_OWNER = r"""
import ctypes, sys, time
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 4 + [ctypes.c_uint] + [ctypes.c_ulong] * 2
x.XCreateSimpleWindow.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XInternAtom.restype = ctypes.c_ulong
x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
x.XFlush.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
w = x.XCreateSimpleWindow(d, x.XDefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)
x.XSetSelectionOwner(d, x.XInternAtom(d, b"CLIPBOARD", 0), w, 0)
x.XFlush(d)
print(w, flush=True)
time.sleep(60)  # owns the clipboard and never answers a request
"""


DRIPPING_OWNER = r"""
import ctypes, struct, time
x = ctypes.CDLL("libX11.so.6")
V, U, L = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long
x.XOpenDisplay.restype = V
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.argtypes = [V]
x.XDefaultRootWindow.restype = U
x.XCreateSimpleWindow.argtypes = [V, U] + [ctypes.c_int] * 4 + [ctypes.c_uint] + [U] * 2
x.XCreateSimpleWindow.restype = U
x.XInternAtom.argtypes = [V, ctypes.c_char_p, ctypes.c_int]
x.XInternAtom.restype = U
x.XSetSelectionOwner.argtypes = [V, U, U, U]
x.XChangeProperty.argtypes = [V, U, U, U, ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [V, U, ctypes.c_int, L, ctypes.c_char_p]
x.XNextEvent.argtypes = [V, ctypes.c_char_p]
x.XPending.argtypes = [V]
x.XFlush.argtypes = [V]
d = x.XOpenDisplay(None)
w = x.XCreateSimpleWindow(d, x.XDefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)
atom = lambda name: x.XInternAtom(d, name, 0)
TARGETS, UTF8, INCR, ATOM = atom(b"TARGETS"), atom(b"UTF8_STRING"), atom(b"INCR"), 4
x.XSetSelectionOwner(d, atom(b"CLIPBOARD"), w, 0)
x.XFlush(d)
print(w, flush=True)
drips = []  # (requestor, property) given one byte every 1.5 s, by INCR
event = ctypes.create_string_buffer(192)
last = time.monotonic()
while True:
    while x.XPending(d):
        x.XNextEvent(d, event)
        kind = struct.unpack_from("i", event.raw, 0)[0]
        if kind != 30:  # SelectionRequest
            continue
        owner, requestor, selection, target, prop, when = struct.unpack_from("6Q", event.raw, 32)
        if target == TARGETS:
            x.XChangeProperty(d, requestor, prop, ATOM, 32, 0, struct.pack("2q", TARGETS, UTF8), 2)
        else:
            x.XChangeProperty(d, requestor, prop, INCR, 32, 0, struct.pack("q", 100), 1)
            drips.append((requestor, prop))
        notify = bytearray(192)
        struct.pack_into("i", notify, 0, 31)  # SelectionNotify
        struct.pack_into("5Q", notify, 32, requestor, selection, target, prop, when)
        x.XSendEvent(d, requestor, 0, 0, bytes(notify))
        x.XFlush(d)
    if time.monotonic() - last >= 1.5:
        last = time.monotonic()
        for requestor, prop in drips:
            x.XChangeProperty(d, requestor, prop, UTF8, 8, 0, b"x", 1)
        x.XFlush(d)
    time.sleep(0.05)
"""


def clipboard_owner(display):
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xlib.XGetSelectionOwner.restype = ctypes.c_ulong
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = xlib.XOpenDisplay(display.encode())
    owner = xlib.XGetSelectionOwner(d, xlib.XInternAtom(d, b"CLIPBOARD", 0))
    xlib.XCloseDisplay(d)
    return owner


def _xlib():
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    return xlib


def wm_running(display):
    """Whether some client selects SubstructureRedirect on the root."""
    xlib = _xlib()

    class Attributes(ctypes.Structure):
        _fields_ = [("pad", ctypes.c_char * 96), ("all_event_masks", ctypes.c_long), ("rest", ctypes.c_char * 64)]

    xlib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
    d = xlib.XOpenDisplay(display.encode())
    attributes = Attributes()
    xlib.XGetWindowAttributes(d, xlib.XDefaultRootWindow(d), ctypes.byref(attributes))
    xlib.XCloseDisplay(d)
    return bool(attributes.all_event_masks & (1 << 20))  # SubstructureRedirectMask


def focus_pointer_root(display):
    """Sets the input focus to PointerRoot, as twm and others leave it;
    answers what the focus is then."""
    xlib = _xlib()
    xlib.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    xlib.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)]
    d = xlib.XOpenDisplay(display.encode())
    xlib.XSetInputFocus(d, 1, 1, 0)  # PointerRoot, RevertToPointerRoot, CurrentTime
    xlib.XSync(d, 0)
    focus, revert = ctypes.c_ulong(), ctypes.c_int()
    xlib.XGetInputFocus(d, ctypes.byref(focus), ctypes.byref(revert))
    xlib.XCloseDisplay(d)
    return focus.value


def keys_down(display):
    """The key codes held down on the display, from XQueryKeymap."""
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = xlib.XOpenDisplay(display.encode())
    keys = ctypes.create_string_buffer(32)
    xlib.XQueryKeymap(d, keys)
    xlib.XCloseDisplay(d)
    return {i for i in range(256) if keys.raw[i // 8] & (1 << (i % 8))}


@needs_x
class X11TypeTextTest(unittest.TestCase):
    def test_chinese_multiline_text_then_return(self):
        desk = X11Desktop(self)
        result = desk.engine("type-text", "--send-mode", "none", stdin=TEXT)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
        self.assertEqual(desk.wait_text(TEXT.decode()), TEXT.decode())
        # "enter": the paste, then Return (a new line in the text view).
        result = desk.engine("type-text", stdin=TEXT)
        self.assertEqual((result.returncode, result.stdout), (0, b"OK\n"))
        expected = TEXT.decode() * 2 + "\n"
        self.assertEqual(desk.wait_text(expected), expected)

    def test_layouts_without_the_keys_paste_and_keep_their_map(self):
        desk = X11Desktop(self)
        pasted = ""
        for layout in (["ru"], ["gr"], ["us", "-variant", "dvorak"]):
            with self.subTest(layout=layout):
                subprocess.run(["setxkbmap", *layout], env=desk.env, check=True, timeout=10)
                keymap = self.keymap(desk)
                result = desk.engine("type-text", "--send-mode", "none", stdin=b"<%s>" % layout[-1].encode())
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
                pasted += "<%s>" % layout[-1]
                self.assertEqual(desk.wait_text(pasted), pasted)
                # A key code borrowed for the press is given back a few seconds later.
                deadline = time.monotonic() + 10
                while self.keymap(desk) != keymap and time.monotonic() < deadline:
                    time.sleep(0.25)
                self.assertEqual(self.keymap(desk), keymap)

    @staticmethod
    def keymap(desk):
        return subprocess.run(["xkbcomp", "-xkb", desk.display, "-"], capture_output=True, env=desk.env,
                              timeout=10, check=True).stdout

    def test_modifier_the_user_holds_is_released_around_the_press(self):
        desk = X11Desktop(self)
        subprocess.run(["xdotool", "keydown", "Shift_L"], env=desk.env, check=True, timeout=10)
        held = keys_down(desk.display)
        self.assertTrue(held)
        result = desk.engine("type-text", "--send-mode", "none", stdin=b"plain")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(desk.wait_text("plain"), "plain")
        self.assertEqual(keys_down(desk.display), held)
        subprocess.run(["xdotool", "keyup", "Shift_L"], env=desk.env, check=True, timeout=10)


@needs_x
class X11DeliveryTest(unittest.TestCase):
    def test_busy_window_gets_the_dictation_never_the_old_clipboard(self):
        # (how long the window is stopped while the keys arrive, taken within the bound)
        for frozen_s, taken in ((0.5, True), (3.0, False)):
            with self.subTest(frozen_s=frozen_s):
                desk = X11Desktop(self)
                desk.xclip_in(b"old clipboard")
                os.kill(desk.window.pid, signal.SIGSTOP)
                self.addCleanup(os.kill, desk.window.pid, signal.SIGCONT)
                engine = subprocess.Popen([ENGINE, "type-text"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, env=desk.env)
                self.addCleanup(stop, engine)
                engine.stdin.write(TEXT)
                engine.stdin.close()
                time.sleep(frozen_s)
                os.kill(desk.window.pid, signal.SIGCONT)
                self.assertEqual(engine.wait(timeout=20), 0 if taken else 8)
                out, err = engine.stdout.read(), engine.stderr.read()
                if taken:
                    self.assertEqual((out, err), (b"OK\n", b""))
                    expected = TEXT.decode() + "\n"  # Return after the paste
                    self.assertEqual(desk.wait_text(expected), expected)
                    self.assertEqual(desk.xclip_out(), b"old clipboard")
                else:
                    self.assertEqual((out, err), (b"", b"PASTE_NOT_TAKEN\n"))
                    # It pastes once it wakes, the dictation still, and no Return;
                    # after that late fetch the daemon puts the old clipboard back.
                    self.assertEqual(desk.wait_text(TEXT.decode()), TEXT.decode())
                    self.assertEqual(desk.wait_text("never", seconds=0.5), TEXT.decode())
                    desk.wait_clipboard(b"old clipboard")

    def test_services_killed_in_the_middle_of_a_paste_never_end_in_a_bare_ok(self):
        # The daemon held the clipboard it took from xclip (which has gone):
        # killed, it takes the user's contents with it, and the engine says so.
        warning = b"Warning: the pasteboard's contents could not be restored\n"
        for delay_ms in (60, 100, 150):
            with self.subTest(delay_ms=delay_ms):
                desk = X11Desktop(self)
                desk.xclip_in(b"old clipboard")
                engine = subprocess.Popen([ENGINE, "type-text"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, env=desk.env)
                self.addCleanup(stop, engine)
                engine.stdin.write(TEXT)
                engine.stdin.close()
                time.sleep(delay_ms / 1000)
                desk.daemon.kill()
                code = engine.wait(timeout=20)
                out, err = engine.stdout.read(), engine.stderr.read()
                if desk.xclip_out() == b"old clipboard":
                    # Killed before the daemon took the clipboard (a slow start):
                    # nothing was lost, and nothing was pasted.
                    self.assertIn(code, (6, 7), err)
                    continue
                # Pasted and said so, or not taken: either way the loss is said.
                self.assertIn((code, out), ((0, b"OK\n"), (8, b"")), err)
                self.assertTrue(err.startswith(warning), err)
                self.assertEqual(err[len(warning):], b"" if code == 0 else b"PASTE_NOT_TAKEN\n")

    def test_no_window_focused_leaves_the_text_on_the_clipboard(self):
        desk = X11Desktop(self, window=False)
        desk.xclip_in(b"old clipboard")
        result = desk.engine("type-text", stdin=TEXT)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (8, b"", b"PASTE_NOT_TAKEN\n"))
        self.assertEqual(desk.xclip_out(), TEXT)
        # Marked for clipboard managers to leave out of their history.
        self.assertEqual(desk.xclip_out("x-kde-passwordManagerHint"), b"secret")
        self.assertEqual(desk.xclip_out("application/x-copyq-hidden"), b"1")


RAW_READER = r"""
import os, sys, tty
out = sys.argv[1]
tty.setraw(0)  # every byte as typed: a bare Ctrl+V would show as 0x16
open(out + ".ready", "w").close()
with open(out, "ab") as f:
    while True:
        chunk = os.read(0, 4096)
        if not chunk:
            break
        f.write(chunk)
        f.flush()
"""


def wait_file(path, expected, seconds=15):
    """What the file holds once it holds `expected` or the time is up."""
    deadline = time.monotonic() + seconds
    data = None
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, "rb") as f:
                data = f.read()
            if data == expected:
                break
        time.sleep(0.1)
    return data


@needs_x
class X11TerminalTest(unittest.TestCase):
    def test_terminals_receive_the_text(self):
        # (program, its command to run another, its window class, the text), default settings.
        # xfce4-terminal asks before pasting several lines ("unsafe paste"): one line there.
        line = "命令 --option 'quoted' $HOME".encode()
        terminals = [("xterm", ["xterm", "-u8", "-e"], "XTerm", TEXT),
                     ("xfce4-terminal", ["xfce4-terminal", "--disable-server", "-x"], "Xfce4-terminal", line)]
        for name, command, window_class, text in terminals:
            with self.subTest(terminal=name):
                if not shutil.which(name):
                    self.skipTest("needs " + name)
                desk = X11Desktop(self, window=False)
                desk.xclip_in(b"old clipboard")
                typed = os.path.join(desk.dir, "typed")
                env = dict(desk.env, LC_ALL="C.UTF-8")
                term = subprocess.Popen([*command, sys.executable, "-c", RAW_READER, typed], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.addCleanup(stop, term)
                self.assertEqual(wait_file(typed + ".ready", b"", seconds=30), b"", name + " did not start")
                subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--class", window_class, "windowfocus", "--sync"],
                               env=desk.env, check=True, timeout=30, stdout=subprocess.DEVNULL)
                result = desk.engine("type-text", "--send-mode", "none", stdin=text)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
                # A terminal pastes a line feed as a carriage return, as the Return key types it.
                self.assertEqual(wait_file(typed, text.replace(b"\n", b"\r")), text.replace(b"\n", b"\r"))
                self.assertEqual(desk.xclip_out(), b"old clipboard")


    @unittest.skipUnless(shutil.which("xfce4-terminal") and shutil.which("icewm"), "needs xfce4-terminal and icewm")
    def test_return_leaves_the_terminals_paste_question_to_the_user(self):
        # Several lines: xfce4-terminal asks before it pastes them ("unsafe
        # paste"). The Return of "enter" would answer for the user.
        desk = X11Desktop(self, window=False, wm="icewm")
        desk.xclip_in(b"old clipboard")
        typed = os.path.join(desk.dir, "typed")
        term = subprocess.Popen(["xfce4-terminal", "--disable-server", "-x", sys.executable, "-c", RAW_READER, typed],
                                env=dict(desk.env, LC_ALL="C.UTF-8"), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(stop, term)
        self.assertEqual(wait_file(typed + ".ready", b"", seconds=30), b"", "xfce4-terminal did not start")
        subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--class", "Xfce4-terminal", "windowactivate",
                        "--sync"], env=desk.env, check=True, timeout=30, stdout=subprocess.DEVNULL)
        result = desk.engine("type-text", stdin=TEXT)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
        # The question is still open, nothing reached the shell, and the
        # user's clipboard is back.
        subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "Unsafe Paste"], env=desk.env,
                       check=True, timeout=10, stdout=subprocess.DEVNULL)
        self.assertEqual(wait_file(typed, b"never", seconds=1), b"")
        self.assertEqual(desk.xclip_out(), b"old clipboard")


@needs_x
@unittest.skipUnless(shutil.which("twm"), "needs twm")
class X11FocusTest(unittest.TestCase):
    def test_focus_at_pointer_root_goes_to_the_application_under_the_pointer(self):
        # twm frames every window and leaves the focus at PointerRoot: the
        # root's child under the pointer is its frame, owned by twm.
        for target in ("gtk", "xterm"):
            with self.subTest(target=target):
                desk = X11Desktop(self, window=target == "gtk", wm="twm")
                desk.xclip_in(b"old clipboard")
                if target == "gtk":
                    name, expected = "paste target", TEXT.decode() + "\n"  # and Return
                else:
                    typed = os.path.join(desk.dir, "typed")
                    term = subprocess.Popen(["xterm", "-u8", "-T", "raw reader", "-e", sys.executable, "-c",
                                             RAW_READER, typed], env=dict(desk.env, LC_ALL="C.UTF-8"),
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    self.addCleanup(stop, term)
                    self.assertEqual(wait_file(typed + ".ready", b"", seconds=30), b"", "xterm did not start")
                    # The terminal's paste key (Shift+Insert), not a bare Ctrl+V (0x16).
                    name, expected = "raw reader", TEXT.replace(b"\n", b"\r") + b"\r"
                subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", name, "mousemove",
                                "--window", "%1", "40", "40"], env=desk.env, check=True, timeout=30,
                               stdout=subprocess.DEVNULL)
                self.assertEqual(focus_pointer_root(desk.display), 1)
                result = desk.engine("type-text", stdin=TEXT)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
                if target == "gtk":
                    self.assertEqual(desk.wait_text(expected), expected)
                else:
                    self.assertEqual(wait_file(typed, expected), expected)
                self.assertEqual(desk.xclip_out(), b"old clipboard")


# A fresh LibreOffice profile that opens no dialog at the first start.
LIBREOFFICE_SETTINGS = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema"
 xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
</oor:items>
"""


@needs_x
@unittest.skipUnless(shutil.which("soffice") and shutil.which("icewm"), "needs LibreOffice and icewm")
class X11LibreOfficeTest(unittest.TestCase):
    def xdotool(self, desk, *args):
        return subprocess.run(["xdotool", *args], env=desk.env, check=True, timeout=60, capture_output=True).stdout

    def test_writer_pastes_after_its_own_copy_and_gets_its_clipboard_back(self):
        # Both of its X11 toolkits: its own ("gen", what Debian's Writer alone
        # runs with) and GTK 3 (with libreoffice-gtk3): one start, four dictations.
        for toolkit in ("gen", "gtk3"):
            with self.subTest(toolkit=toolkit):
                self.dictate_into_writer(toolkit)

    def dictate_into_writer(self, toolkit):
        desk = X11Desktop(self, wm="icewm")
        profile = os.path.join(desk.dir, "libreoffice")
        os.makedirs(os.path.join(profile, "user"))
        with open(os.path.join(profile, "user", "registrymodifications.xcu"), "w") as f:
            f.write(LIBREOFFICE_SETTINGS)
        writer = subprocess.Popen(["soffice", "-env:UserInstallation=file://" + profile, "--norestore", "--nologo",
                                   "--writer"], env=dict(desk.env, SAL_USE_VCLPLUGIN=toolkit),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop, writer)
        window = self.xdotool(desk, "search", "--sync", "--onlyvisible", "--class", "libreoffice-writer").split()[0]
        self.xdotool(desk, "windowactivate", "--sync", window)
        # The user copies inside Writer: Writer owns the clipboard. Its window
        # shows before its document takes keys: typed again until it has.
        deadline = time.monotonic() + 60
        while desk.xclip_out() != b"copied":
            self.assertLess(time.monotonic(), deadline, "Writer did not take the copy")
            self.xdotool(desk, "key", "--delay", "100", "ctrl+a", "BackSpace")
            self.xdotool(desk, "type", "--delay", "30", "copied")
            self.xdotool(desk, "key", "--delay", "100", "ctrl+a", "ctrl+c", "End")
            time.sleep(1)

        def dictate(text):
            result = desk.engine("type-text", "--send-mode", "none", stdin=text.encode())
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""), text)
            self.assertEqual(desk.xclip_out(), b"copied", text)

        def paste_in_writer():
            self.xdotool(desk, "windowactivate", "--sync", window)
            self.xdotool(desk, "key", "ctrl+v")
            # LibreOffice's own toolkit keeps the clipboard's target list it
            # last read for about 2 s, whoever owns the clipboard by then (a
            # limit of its, see docs/desktop-services.md): the next paste into
            # it waits that out. Through GTK it reads the list afresh.
            time.sleep(3.5 if toolkit == "gen" else 1.0)

        # Into Writer, then Writer's own copy pasted back by hand.
        for i in range(2):
            dictate("<听写%d>" % i)
            paste_in_writer()
        # Into another application (the desktop's text view), then the same in Writer.
        view_window = self.xdotool(desk, "search", "--onlyvisible", "--name", "paste target").split()[0]
        for i in range(2, 4):
            self.xdotool(desk, "windowactivate", "--sync", view_window)
            dictate("<听写%d>" % i)
            paste_in_writer()
        self.assertEqual(desk.wait_text("<听写2><听写3>"), "<听写2><听写3>")
        # What Writer holds, by its own copy.
        self.xdotool(desk, "key", "ctrl+a", "ctrl+c")
        desk.wait_clipboard("copied<听写0>copied<听写1>copiedcopiedcopied".encode())


@needs_x
class X11ClipboardTest(unittest.TestCase):
    def test_other_programs_contents_come_back_and_stay_pasteable(self):
        # Text, an image target, and 2 MB of text (INCR both ways).
        big = ("剪贴板 clipboard " * 110000).encode()[: 2 << 20]
        cases = [(None, "held text 剪贴板".encode()), ("image/png", PNG), (None, big)]
        for target, data in cases:
            with self.subTest(target=target, size=len(data)):
                desk = X11Desktop(self)
                desk.xclip_in(data, target)
                result = desk.engine("type-text", "--send-mode", "none", stdin=TEXT)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
                self.assertEqual(desk.wait_text(TEXT.decode()), TEXT.decode())
                # xclip lost the selection to the paste and has gone; the
                # daemon holds what it restored, after the engine's exit.
                self.assertTrue(desk.xclip_out(target) == data, "the clipboard did not come back whole")
                if target:
                    self.assertIn(target.encode(), desk.xclip_out("TARGETS").split())

    def test_write_during_the_pause_wins(self):
        desk = X11Desktop(self)
        desk.xclip_in(b"older")
        engine = subprocess.Popen([ENGINE, "type-text", "--send-mode", "none"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=desk.env)
        self.addCleanup(stop, engine)
        engine.stdin.write(TEXT)
        engine.stdin.close()
        # The paste has landed: the engine is in its 220 ms pause.
        self.assertEqual(desk.wait_text(TEXT.decode()), TEXT.decode())
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=b"newer", env=desk.env, timeout=10,
                       check=True)
        self.assertEqual(engine.wait(timeout=10), 0)
        self.assertEqual(desk.xclip_out(), b"newer")

    def test_owner_that_never_answers_keeps_the_clipboard(self):
        desk = X11Desktop(self)
        hung = subprocess.Popen([sys.executable, "-c", HUNG_OWNER], stdout=subprocess.PIPE, env=desk.env)
        self.addCleanup(stop, hung)
        window = int(read_line(hung, 10))
        result = desk.engine("type-text", stdin=TEXT)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (6, b"", b"PASTEBOARD_SNAPSHOT_FAILED\n"))
        self.assertEqual(clipboard_owner(desk.display), window)
        self.assertEqual(desk.wait_text("", seconds=0.5), "")

    @unittest.skipUnless(shutil.which("copyq"), "needs copyq")
    def test_clipboard_manager_running(self):
        desk = X11Desktop(self)
        home = os.path.join(desk.dir, "home")
        os.makedirs(os.path.join(home, "run"), mode=0o700)
        env = dict(desk.env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_DATA_HOME=os.path.join(home, "data"), XDG_RUNTIME_DIR=os.path.join(home, "run"))
        manager = subprocess.Popen(["copyq", "-s", "orvane"], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(stop, manager)

        def history():
            run = lambda *args: subprocess.run(["copyq", "-s", "orvane", *args], capture_output=True, env=env,
                                               timeout=20)
            count = run("count")
            if count.returncode != 0:
                return None
            return [run("read", str(i)).stdout for i in range(int(count.stdout))]

        # Asked before it is up, copyq may never start watching: give it its start first.
        time.sleep(3)
        # The manager runs and keeps what the user copies (once its monitor is up).
        deadline = time.monotonic() + 30
        while (seen := history()) != [b"old clipboard"]:
            self.assertLess(time.monotonic(), deadline, "copyq did not keep the copy: %r" % (seen,))
            if seen == []:
                desk.xclip_in(b"old clipboard")
            time.sleep(2)
        result = desk.engine("type-text", "--send-mode", "none", stdin=TEXT)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
        self.assertEqual(desk.wait_text(TEXT.decode()), TEXT.decode())
        self.assertEqual(desk.xclip_out(), b"old clipboard")
        # Without a window to take it the dictation stays on the clipboard,
        # long enough for copyq to read it every time.
        stop(desk.window)
        result = desk.engine("type-text", "--send-mode", "none", stdin=TEXT)
        self.assertEqual((result.returncode, result.stderr), (8, b"PASTE_NOT_TAKEN\n"))
        time.sleep(3)
        # copyq takes changes in order: once it keeps a later copy, it has
        # been through both dictations and left them out.
        desk.xclip_in(b"later copy")
        deadline = time.monotonic() + 30
        while (seen := history()) is None or seen[:1] != [b"later copy"]:
            self.assertLess(time.monotonic(), deadline, "copyq did not keep the later copy: %r" % (seen,))
            time.sleep(1)
        # What else copyq keeps (the old clipboard again, or not, as its
        # de-duplication sees it) is its own business: no dictation is there.
        self.assertFalse([item for item in seen if TEXT.split(b"\n")[0] in item], seen)

    @unittest.skipUnless(shutil.which("xfce4-clipman"), "needs xfce4-clipman")
    def test_history_manager_that_honours_no_mark_gets_no_dictation(self):
        from support.session_bus import SessionBus

        desk = X11Desktop(self)
        home = os.path.join(desk.dir, "home")
        bus = SessionBus()
        self.addCleanup(bus.close)
        env = bus.env(dict(desk.env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                           XDG_CACHE_HOME=os.path.join(home, "cache"), NO_AT_BRIDGE="1"))
        manager = subprocess.Popen(["xfce4-clipman"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop, manager)
        # Up once its windows are (it watches the clipboard from before them).
        subprocess.run(["xdotool", "search", "--sync", "--class", "xfce4-clipman"], env=env, check=True, timeout=30,
                       stdout=subprocess.DEVNULL)
        time.sleep(1)
        desk.xclip_in(b"old clipboard")
        time.sleep(0.5)
        result = desk.engine("type-text", "--send-mode", "none", stdin=TEXT)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
        self.assertEqual(desk.wait_text(TEXT.decode()), TEXT.decode())
        self.assertEqual(desk.xclip_out(), b"old clipboard")
        # Nobody takes the second: it stays on the clipboard while the manager looks.
        stop(desk.window)
        result = desk.engine("type-text", "--send-mode", "none", stdin=b"second dictation")
        self.assertEqual((result.returncode, result.stderr), (8, b"PASTE_NOT_TAKEN\n"))
        time.sleep(0.5)
        desk.xclip_in(b"later copy")
        time.sleep(0.5)
        # It writes its history when it ends.
        stop(manager)
        with open(os.path.join(home, "cache", "xfce4", "clipman", "textsrc"), encoding="utf-8") as f:
            history = f.read()
        self.assertIn("old clipboard", history)
        self.assertIn("later copy", history)
        self.assertNotIn("second dictation", history)
        self.assertNotIn(TEXT.decode().split("\n")[0], history)

    def test_owner_that_drips_its_data_holds_up_nobody(self):
        desk = X11Desktop(self, window=False)
        dripper = subprocess.Popen([sys.executable, "-c", DRIPPING_OWNER], stdout=subprocess.PIPE, env=desk.env)
        self.addCleanup(stop, dripper)
        window = int(read_line(dripper, 10))
        reader = subprocess.Popen([CTL, "pasteboard-read"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=desk.env)
        self.addCleanup(stop, reader)
        # While that read goes on, the daemon answers everybody else (each of
        # these gives up after 3 s without an answer).
        for _ in range(3):
            ping = subprocess.run([CTL, "ping"], capture_output=True, env=desk.env, timeout=20)
            self.assertEqual(ping.returncode, 0)
            time.sleep(0.3)
        # The read as a whole is bounded: given up, not dripped for half a minute.
        self.assertEqual(reader.wait(timeout=10), 1)
        self.assertEqual(clipboard_owner(desk.display), window)

    def test_empty_clipboard_is_empty_again(self):
        desk = X11Desktop(self)
        result = desk.engine("type-text", "--send-mode", "none", stdin=b"x")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(desk.wait_text("x"), "x")
        targets = desk.xclip_out("TARGETS").split()
        self.assertEqual(sorted(targets), [b"TARGETS", b"TIMESTAMP"])


@needs_x
class X11AccessibilityTest(unittest.TestCase):
    def test_with_and_without_a_display(self):
        desk = X11Desktop(self, window=False)
        self.assertEqual(desk.engine("check-accessibility").stdout, b'{"granted":true}\n')
        without_xtest = X11Desktop(self, xvfb=("-extension", "XTEST"), window=False)
        for args in (("check-accessibility",), ("check-accessibility", "--prompt")):
            self.assertEqual(without_xtest.engine(*args).stdout, b'{"granted":false}\n')
        self.assertEqual(without_xtest.engine("type-text", stdin=b"x").returncode, 3)

        folder = tempfile.mkdtemp(prefix="desktop-x11-")
        self.addCleanup(shutil.rmtree, folder, True)
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        env["DESKTOP_SERVICES_SOCKET"] = os.path.join(folder, "s")
        forced = subprocess.run([DAEMON, "--x11"], capture_output=True, env=env, timeout=10)
        self.assertEqual(forced.returncode, 1)
        self.assertIn(b"no X display answers", forced.stderr)
        # Without a display the stand-in serves, and trusts nobody it was not told to.
        daemon = subprocess.Popen([DAEMON], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.addCleanup(stop, daemon)
        self.assertEqual(read_line(daemon, 10), "READY %s\n" % env["DESKTOP_SERVICES_SOCKET"])
        result = subprocess.run([ENGINE, "check-accessibility"], capture_output=True, env=env, timeout=10)
        self.assertEqual(result.stdout, b'{"granted":false}\n')


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
