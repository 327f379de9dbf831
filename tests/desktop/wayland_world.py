"""Private Wayland desktops for one test: a headless compositor (mutter for
GNOME, sway for wlroots, KWin for KDE Plasma) with its own runtime folder
(and session bus for mutter), a native Wayland GTK 3 text view as the focused window, and
desktop-services on its own socket choosing its backend itself.

Paths of the programs come from the environment CTest sets (see
desktop_world.py)."""

import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

from desktop_world import CTL, DAEMON, ENGINE, read_line, stop

HERE = os.path.dirname(os.path.abspath(__file__))
# The tests' own second input method (wlroots), built beside the daemon.
INPUT_METHOD_PEER = os.environ.get("INPUT_METHOD_PEER", "")
PYTHON = "/usr/bin/python3"  # the one with Debian's GObject bindings


def wait_until(test, what, predicate, seconds=20):
    deadline = time.monotonic() + seconds
    while not predicate():
        test.assertLess(time.monotonic(), deadline, what)
        time.sleep(0.05)


def start(test, args, env, **kwargs):
    proc = subprocess.Popen(args, env=env, stdout=kwargs.pop("stdout", subprocess.DEVNULL),
                            stderr=kwargs.pop("stderr", subprocess.DEVNULL), **kwargs)
    test.addCleanup(stop, proc)
    return proc


class WaylandDesktop:
    """kind: "gnome", "sway" or "kde". kde_entry: KWin knows desktop-services
    from a desktop file (what gives it the fake-input protocol). With window, the daemon starts (without a
    backend option) and then the text view: a headless compositor has no
    keyboard, and so gives no window the focus, until the daemon's virtual
    keyboard exists. input_method_holder (sway): an input method of the
    test's own holds the seat before the daemon starts, as fcitx5 would, so
    the daemon's text route cannot serve and the paste does."""

    def __init__(self, test, kind, window=True, kde_entry=True, input_method_holder=False):
        self.test = test
        self.kind = kind
        self.dir = tempfile.mkdtemp(prefix="desktop-wayland-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        self.runtime = os.path.join(self.dir, "runtime")
        os.mkdir(self.runtime, 0o700)
        private = os.path.join(self.dir, "private")
        os.mkdir(private, 0o700)
        self.display = "wl-orvane"
        base = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE")}
        self.env = dict(base, XDG_RUNTIME_DIR=self.runtime, WAYLAND_DISPLAY=self.display,
                        DESKTOP_SERVICES_SOCKET=os.path.join(private, "desktop.sock"), GDK_BACKEND="wayland", QT_QPA_PLATFORM="wayland",
                        NO_AT_BRIDGE="1")
        if kind == "gnome":
            self._start_mutter()
        elif kind == "kde":
            self._start_kwin(kde_entry)
        else:
            self._start_sway()
        self.text = ""
        self.window = None
        self.input_method_holder = input_method_holder
        if window:
            self.open_window()

    def open_window(self):
        """Starts the daemon, then the text view, and waits for its focus."""
        if self.input_method_holder:
            self.hold_input_method()
        self.daemon, self.daemon_line = self.start_daemon()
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

        def reading():
            if not os.path.exists(self.terminal_log):
                return False
            with open(self.terminal_log, "rb") as f:
                return f.read().startswith(b"READY\n")

        wait_until(self.test, "the terminal did not start its reader", reading, 30)

    def terminal_bytes(self, expected, seconds=10):
        """Waits until the terminal's program got `expected`; returns what it got."""
        deadline = time.monotonic() + seconds
        got = b""
        while got != expected and time.monotonic() < deadline:
            with open(self.terminal_log, "rb") as f:
                got = b"".join(bytes.fromhex(line.decode()) for line in f.read().splitlines()[1:])
            time.sleep(0.05)
        return got

    def hold_input_method(self):
        """Makes the test's own input method the seat's."""
        peer = start(self.test, [INPUT_METHOD_PEER, "hold"], self.env, stdout=subprocess.PIPE)
        self.test.assertEqual(read_line(peer, 20), "READY inactive\n")
        return peer

    def _start_mutter(self):
        bus = os.path.join(self.runtime, "bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
        start(self.test, ["dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus], self.env)
        wait_until(self.test, "the session bus did not start", lambda: os.path.exists(bus))
        start(self.test, ["mutter", "--headless", "--wayland", "--no-x11", "--wayland-display=" + self.display,
                          "--virtual-monitor", "1024x768"], self.env)
        wait_until(self.test, "mutter did not start", lambda: b"true" in subprocess.run(
            ["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
             "org.freedesktop.DBus.NameHasOwner", "org.gnome.Mutter.RemoteDesktop"],
            capture_output=True, env=self.env, timeout=10).stdout, 60)

    def _start_sway(self):
        # sway will not run as root: as nobody, in a runtime folder of its own
        # that root's programs reach too.
        config = os.path.join(self.dir, "sway.conf")
        with open(config, "w") as f:
            f.write("output HEADLESS-1 resolution 1024x768\n")
        os.chmod(config, 0o644)
        env = dict(self.env, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman",
                   HOME=self.dir)
        args = ["sway", "-c", config]
        if os.geteuid() == 0:
            os.chown(self.runtime, 65534, 65534)
            args = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + args
        env.pop("WAYLAND_DISPLAY")
        start(self.test, args, env)

        def socket():
            names = [n for n in os.listdir(self.runtime) if n.startswith("wayland-") and "." not in n]
            return names[0] if names else None

        # sway names its socket itself.
        wait_until(self.test, "sway did not start", socket, 30)
        self.display = self.env["WAYLAND_DISPLAY"] = socket()

    def _start_kwin(self, entry):
        # The installed binary carries a file capability this kind of machine
        # refuses to run; a copy without it runs (the name must still end in
        # kwin_wayland).
        kwin = os.path.join(self.dir, "kwin_wayland")
        shutil.copy("/usr/bin/kwin_wayland", kwin)
        data = os.path.join(self.dir, "data")
        os.makedirs(os.path.join(data, "applications"))
        if entry:
            with open(os.path.join(data, "applications", "ombrel-desktop-services.desktop"), "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=desktop services\nExec=%s\nNoDisplay=true\n"
                        "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,org_kde_plasma_window_management\n" % os.path.realpath(DAEMON))
        env = {k: v for k, v in self.env.items() if k not in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        start(self.test, [kwin, "--virtual", "--no-lockscreen", "--width", "1024", "--height", "768", "--socket",
                          self.display], dict(env, XDG_DATA_HOME=data, HOME=self.dir))
        socket = os.path.join(self.runtime, self.display)
        wait_until(self.test, "kwin did not start", lambda: os.path.exists(socket), 30)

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
        wait_until(self.test, "the clipboard was not set", lambda: self.paste(mime) == data, 10)

    def paste(self, mime):
        if self.kind == "gnome":
            args = [PYTHON, os.path.join(HERE, "mutter_clipboard.py"), "read", mime]
        else:
            args = ["wl-paste", "-n", "-t", mime]
        return subprocess.run(args, capture_output=True, env=self.env, timeout=10).stdout
