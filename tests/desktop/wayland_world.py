"""Private Wayland desktops for one test: a headless compositor (mutter for
GNOME, sway for wlroots, KWin for KDE Plasma: support.wayland) with its own
runtime folder, a native Wayland GTK 3 text view as the focused window, and
desktop-services on its own socket choosing its backend itself.

Paths of the programs come from the environment CTest sets (see
desktop_world.py)."""

import json
import os
import signal
import subprocess
import time

from desktop_world import CTL, DAEMON, ENGINE
from support.processes import read_line, spawn, wait_until
from support.wayland import WaylandWorld

HERE = os.path.dirname(os.path.abspath(__file__))
# The tests' own second input method (wlroots), built beside the daemon.
INPUT_METHOD_PEER = os.environ.get("INPUT_METHOD_PEER", "")
PYTHON = "/usr/bin/python3"  # the one with Debian's GObject bindings


def start(test, args, env, **kwargs):
    kwargs.setdefault("stdout", subprocess.DEVNULL)
    kwargs.setdefault("stderr", subprocess.DEVNULL)
    return spawn(test, args, env, **kwargs)


class WaylandDesktop:
    """kind: "gnome", "sway" or "kde". kde_entry: KWin knows desktop-services
    from a desktop file (what gives it the fake-input protocol). With window, the daemon starts (without a
    backend option) and then the text view: a headless compositor has no
    keyboard, and so gives no window the focus, until the daemon's virtual
    keyboard exists. input_method_holder (sway): an input method of the
    test's own holds the seat before the daemon starts, as fcitx5 would, so
    the daemon's text route cannot serve and the paste does. layout: the
    keyboard layout the compositor starts with (see support.wayland)."""

    def __init__(self, test, kind, window=True, kde_entry=True, input_method_holder=False, layout=None):
        self.test = test
        self.kind = kind
        self.world = WaylandWorld(kind, desktop_entry=DAEMON if kde_entry else None, layout=layout)
        test.addCleanup(self.world.close)
        self.dir, self.runtime, self.display = self.world.dir, self.world.runtime, self.world.display
        private = os.path.join(self.dir, "private")
        os.mkdir(private, 0o700)
        self.env = dict(self.world.env, DESKTOP_SERVICES_SOCKET=os.path.join(private, "desktop.sock"))
        self.text = ""
        self.window = None
        self.input_method_holder = input_method_holder
        if window:
            self.open_window()

    def stop_compositor(self):
        self.world.stop_compositor()

    def start_compositor(self):
        self.world.start_compositor()
        self.display = self.world.display

    def prepare_gnome_terminal(self):
        """The session bus starts gnome-terminal's server: with accessibility
        (what tells the daemon a terminal has the focus) and the UTF-8 locale
        it insists on."""
        subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                        "-m", "org.freedesktop.DBus.UpdateActivationEnvironment",
                        "{'NO_AT_BRIDGE': '0', 'LANG': 'C.UTF-8'}"], env=self.env, check=True,
                       capture_output=True, timeout=10)
        self.env = dict(self.env, NO_AT_BRIDGE="0", LANG="C.UTF-8")

    def swaymsg(self, *command):
        socket = [os.path.join(self.runtime, n) for n in os.listdir(self.runtime) if n.startswith("sway-ipc.")][0]
        subprocess.run(["swaymsg", "-s", socket, *command], env=self.env, check=True, capture_output=True, timeout=10)

    def open_window(self, daemon=True):
        """Starts the daemon (unless one runs), then the text view, and waits
        for its focus."""
        if daemon:
            if self.input_method_holder:
                self.hold_input_method()
            self.daemon, self.daemon_line = self.start_daemon()
        self.text = ""
        self.window = start(self.test, [PYTHON, os.path.join(HERE, "gtk_text_window.py")], self.env,
                            stdout=subprocess.PIPE)
        self.test.assertEqual(read_line(self.window, 30), "READY\n")

    def open_terminal(self, *command):
        """Starts the daemon, then a terminal (command: its program and the
        option that runs a program in it) with the raw-mode reader inside,
        and waits until the reader runs."""
        if self.input_method_holder:
            self.hold_input_method()
        self.daemon, self.daemon_line = self.start_daemon()
        self.terminal_log = os.path.join(self.dir, "terminal.log")
        start(self.test, [*command, PYTHON, os.path.join(HERE, "raw_reader.py"), self.terminal_log], self.env)

        wait_until("the terminal to start its reader", lambda: self._terminal_received() is not None, 30)
        # A terminal reports gaining the focus once the reader asked for it;
        # one whose window had the focus before that reports nothing.
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            received = self._terminal_received()
            if received.rfind(b"\x1b[I") > received.rfind(b"\x1b[O"):
                break
            time.sleep(0.05)

    def _terminal_received(self):
        if not os.path.exists(self.terminal_log):
            return None
        with open(self.terminal_log, "rb") as f:
            lines = f.read().splitlines()
        if not lines or lines[0] != b"READY":
            return None
        return b"".join(bytes.fromhex(line.decode()) for line in lines[1:])

    def terminal_bytes(self, expected, seconds=10):
        """Waits until the terminal's program got `expected` (focus reports
        left out); returns what it got."""
        deadline = time.monotonic() + seconds
        got = b""
        while got != expected and time.monotonic() < deadline:
            got = (self._terminal_received() or b"").replace(b"\x1b[I", b"").replace(b"\x1b[O", b"")
            time.sleep(0.05)
        return got

    def hold_input_method(self):
        """Makes the test's own input method the seat's."""
        peer = start(self.test, [INPUT_METHOD_PEER, "hold"], self.env, stdout=subprocess.PIPE)
        self.test.assertEqual(read_line(peer, 20), "READY inactive\n")
        return peer

    def start_daemon(self, *args, env=None):
        """The daemon as the user unit starts it; its READY line and its
        standard error's first line."""
        daemon = start(self.test, [DAEMON, *args], env or self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = read_line(daemon, 20)
        self.test.assertIsNotNone(ready, "the daemon did not start")
        line = daemon.stderr.readline().decode()
        return daemon, line

    def engine(self, *args, stdin=b""):
        return subprocess.run([ENGINE, *args], input=stdin, capture_output=True, env=self.env, timeout=30)

    def engine_while_frozen(self, frozen_s, *args, stdin=b""):
        """The engine run while the text view is stopped for frozen_s: its exit
        code, standard output and standard error."""
        pid = self.window.pid
        os.kill(pid, signal.SIGSTOP)
        self.test.addCleanup(os.kill, pid, signal.SIGCONT)
        engine = start(self.test, [ENGINE, *args], self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
        engine.stdin.write(stdin)
        engine.stdin.close()
        time.sleep(frozen_s)
        os.kill(pid, signal.SIGCONT)
        code = engine.wait(timeout=20)
        return code, engine.stdout.read(), engine.stderr.read()

    def wait_text(self, expected, seconds=10):
        """Waits until the text view holds `expected`; returns what it holds."""
        deadline = time.monotonic() + seconds
        while self.text != expected:
            line = read_line(self.window, max(0.0, deadline - time.monotonic()))
            if line is None:
                break
            if line != "READY\n":  # the focus can come again
                self.text = json.loads(line)
        return self.text

    def pasteboard(self):
        """The daemon's pasteboard as desktop-ctl reads it: {"changeCount": n,
        "items": [{type: bytes}]}."""
        result = subprocess.run([CTL, "pasteboard-read"], capture_output=True, env=self.env, timeout=20)
        self.test.assertEqual(result.returncode, 0, result.stderr)
        data = json.loads(result.stdout)
        data["items"] = [{t: bytes.fromhex(v) for t, v in item.items()} for item in data["items"]]
        return data

    # Another program's clipboard, set and read through the compositor.
    def copy(self, mime, data, *more):
        """more: further MIME type and text pairs (GNOME only)."""
        if self.kind == "gnome":
            peer = start(self.test, [PYTHON, os.path.join(HERE, "mutter_clipboard.py"), "own", mime,
                                     data.decode(), *more], self.env, stdout=subprocess.PIPE)
            self.test.assertEqual(read_line(peer, 20), "READY\n")
        else:
            subprocess.run(["wl-copy", "-t", mime], input=data, env=self.env, timeout=10, check=True)
        wait_until("the clipboard to be set", lambda: self.paste(mime) == data, 10)

    def paste(self, mime):
        if self.kind == "gnome":
            args = [PYTHON, os.path.join(HERE, "mutter_clipboard.py"), "read", mime]
        else:
            args = ["wl-paste", "-n", "-t", mime]
        return subprocess.run(args, capture_output=True, env=self.env, timeout=10).stdout
