"""Headless Wayland compositors for one test or benchmark, each in a runtime
folder of its own: mutter for GNOME (with its own session bus), sway for
wlroots (as another user when we are root: it will not run as root) and KWin
for KDE Plasma (a copy of the binary: the installed one carries a file
capability this kind of machine refuses to run).

    world = WaylandWorld("sway")
    try:
        subprocess.run(["wl-paste"], env=world.env)
    finally:
        world.close()

layout: the keyboard layout the compositor starts with ("ru", "us,ru"):
mutter without gnome-shell takes it from org.freedesktop.locale1 on the
system bus (a private one here, with a stand-in of that service), KWin from
kxkbrc. stop_compositor() and start_compositor() end it and start it again
on the same socket, as a crash and the unit's restart would.

`env` reaches the compositor (XDG_RUNTIME_DIR, WAYLAND_DISPLAY, GDK_BACKEND and
QT_QPA_PLATFORM set to Wayland, and for GNOME DBUS_SESSION_BUS_ADDRESS);
the caller adds what its own programs need."""
import os
import shutil
import subprocess
import tempfile

from support.processes import read_line, start, stop, wait_until
from support.session_bus import SessionBus

KINDS = ("gnome", "sway", "kde")
# What KWin gives the program of the desktop entry: fake input (key events)
# and the window list (which window is active).
KDE_INTERFACES = ("org_kde_kwin_fake_input", "org_kde_plasma_window_management")
NOBODY = 65534
HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # the one with Debian's GObject bindings


class WaylandWorld:
    """kind: "gnome", "sway" or "kde". display: the socket name (sway names
    its own). desktop_entry: for KDE, the program KWin gives its fake-input
    protocol to (a desktop file naming it), or None. size: of the one
    output."""

    def __init__(self, kind, display="wl-orvane", desktop_entry=None, size=(1024, 768), env=None,
                 prefix="desktop-wayland-", layout=None):
        if kind not in KINDS:
            raise ValueError("no compositor for " + kind)
        self.kind = kind
        self.procs = []
        self.bus = None
        self.system_bus = None
        self.compositor = None
        self.dir = tempfile.mkdtemp(prefix=prefix)
        try:
            # Reachable by the compositor when it runs as another user.
            os.chmod(self.dir, 0o755)
            self.runtime = os.path.join(self.dir, "runtime")
            os.mkdir(self.runtime, 0o700)
            self.display = display
            base = os.environ if env is None else env
            self.env = {k: v for k, v in base.items()
                        if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE")}
            self.env.update(XDG_RUNTIME_DIR=self.runtime, WAYLAND_DISPLAY=display, GDK_BACKEND="wayland",
                            QT_QPA_PLATFORM="wayland", NO_AT_BRIDGE="1")
            self.size = "%dx%d" % size
            {"gnome": lambda: self._start_mutter(layout), "sway": self._start_sway,
             "kde": lambda: self._start_kwin(desktop_entry, layout)}[kind]()
        except BaseException:
            self.close()
            raise

    def _start(self, args, env):
        proc = start(args, env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        return proc

    def _start_mutter(self, layout):
        self.bus = SessionBus(self.runtime, self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        if layout:
            folder = os.path.join(self.runtime, "system")
            os.mkdir(folder, 0o700)
            self.system_bus = SessionBus(folder, self.env)
            self.env["DBUS_SYSTEM_BUS_ADDRESS"] = self.system_bus.address
            locale = start([PYTHON, os.path.join(HERE, "locale1_standin.py"), layout], self.env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.procs.append(locale)
            if read_line(locale, 20) != "READY\n":
                raise RuntimeError("the locale1 stand-in did not start")

        def launch():
            self.compositor = self._start(["mutter", "--headless", "--wayland", "--no-x11",
                                           "--wayland-display=" + self.display, "--virtual-monitor", self.size],
                                          self.env)
            wait_until("mutter", lambda: b"true" in subprocess.run(
                ["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
                 "org.freedesktop.DBus.NameHasOwner", "org.gnome.Mutter.RemoteDesktop"],
                capture_output=True, env=self.env, timeout=10).stdout, 60)

        self._launch = launch
        launch()

    def _start_sway(self):
        config = os.path.join(self.dir, "sway.conf")
        with open(config, "w") as f:
            f.write("output HEADLESS-1 resolution %s\n" % self.size)
        os.chmod(config, 0o644)
        env = dict(self.env, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman",
                   HOME=self.dir)
        env.pop("WAYLAND_DISPLAY")
        args = ["sway", "-c", config]
        if os.geteuid() == 0:
            # As nobody, in a runtime folder of its own that root's programs reach too.
            os.chown(self.runtime, NOBODY, NOBODY)
            args = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + args

        def socket():
            names = [n for n in os.listdir(self.runtime) if n.startswith("wayland-") and "." not in n]
            return names[0] if names else None

        def launch():
            self.compositor = self._start(args, env)
            # sway names its socket itself (the same one again after a restart).
            self.display = self.env["WAYLAND_DISPLAY"] = wait_until("sway", socket, 30)

        self._launch = launch
        launch()

    def _start_kwin(self, desktop_entry, layout):
        # The name must still end in kwin_wayland.
        kwin = os.path.join(self.dir, "kwin_wayland")
        shutil.copy("/usr/bin/kwin_wayland", kwin)
        data = os.path.join(self.dir, "data")
        os.makedirs(os.path.join(data, "applications"))
        if desktop_entry:
            with open(os.path.join(data, "applications", "ombrel-desktop-services.desktop"), "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=desktop services\nExec=%s\nNoDisplay=true\n"
                        "X-KDE-Wayland-Interfaces=%s\n" % (os.path.realpath(desktop_entry), ",".join(KDE_INTERFACES)))
        if layout:
            os.makedirs(os.path.join(self.dir, ".config"))
            with open(os.path.join(self.dir, ".config", "kxkbrc"), "w") as f:
                f.write("[Layout]\nLayoutList=%s\nUse=true\n" % layout)
        env = {k: v for k, v in self.env.items() if k not in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        width, height = self.size.split("x")
        socket = os.path.join(self.runtime, self.display)

        def launch():
            self.compositor = self._start([kwin, "--virtual", "--no-lockscreen", "--width", width, "--height",
                                           height, "--socket", self.display],
                                          dict(env, XDG_DATA_HOME=data, HOME=self.dir))
            wait_until("kwin", lambda: os.path.exists(socket), 30)

        self._launch = launch
        launch()

    def stop_compositor(self):
        """Ends the compositor; the buses and the runtime folder stay."""
        stop(self.compositor)
        self.procs.remove(self.compositor)
        self.compositor = None

    def start_compositor(self):
        """Starts the compositor again after stop_compositor()."""
        self._launch()

    def close(self):
        for proc in reversed(self.procs):
            stop(proc)
        self.procs = []
        for bus in (self.bus, self.system_bus):
            if bus:
                bus.close()
        self.bus = self.system_bus = None
        shutil.rmtree(self.dir, ignore_errors=True)
