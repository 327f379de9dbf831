"""A real XFCE 4.18 desktop session for tests: xfce4-session with its window
manager, settings daemon and panel (its status tray, which hosts both legacy
XEmbed icons and StatusNotifier items) on a display of the caller's, with a
session bus, HOME and configuration of its own, and no user manager (as on a
desktop whose session never reaches graphical-session.target).

The session reads autostart entries and defaults from `config_dirs` (before
the XFCE defaults) and desktop entries from `data_dirs`: a staged install's
etc/xdg and share. Logging out saves the session as a user's logout does,
and starting again restores it. Everything the session starts (its group,
the bus's activated services, what escaped into a session of its own) ends
with close().

What the tray shows is read from the peer's side: the windows embedded in the
panel's tray and the items registered at its watcher, each with the process
behind it.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from support.processes import start, stop, wait_until
from support.session_bus import SessionBus

SYSTEM_PYTHON = "/usr/bin/python3"  # the one Debian's python3-xlib is for
TRAY_READER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "xfce_tray.py")
PROGRAMS = ("xfce4-session", "xfwm4", "xfce4-panel", "xfsettingsd")
SYSTRAY_PLUGIN = "/usr/lib/x86_64-linux-gnu/xfce4/panel/plugins/libsystray.so"
XFCE_DEFAULTS = "/etc/xdg/xfce4"
SYSTEM_AUTOSTART = "/etc/xdg/autostart"

# One panel along the top holding only the tray, so that whatever it shows is
# a tray icon.
PANEL = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
"""

# The session XFCE starts on a first login (its failsafe session) without the
# file manager and desktop, which the test does not need, and without the
# agents, which leave the session's process group. Saved at logout.
SESSION = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-session" version="1.0">
  <property name="general" type="empty">
    <property name="FailsafeSessionName" type="string" value="Failsafe"/>
    <property name="SessionName" type="string" value="Default"/>
    <property name="SaveOnExit" type="bool" value="true"/>
    <property name="AutoSave" type="bool" value="false"/>
    <property name="PromptOnLogout" type="bool" value="false"/>
  </property>
  <property name="startup" type="empty">
    <property name="ssh-agent" type="empty">
      <property name="enabled" type="bool" value="false"/>
    </property>
    <property name="gpg-agent" type="empty">
      <property name="enabled" type="bool" value="false"/>
    </property>
  </property>
  <property name="sessions" type="empty">
    <property name="Failsafe" type="empty">
      <property name="IsFailsafe" type="bool" value="true"/>
      <property name="Count" type="int" value="3"/>
      <property name="Client0_Command" type="array">
        <value type="string" value="xfwm4"/>
      </property>
      <property name="Client0_Priority" type="int" value="15"/>
      <property name="Client0_PerScreen" type="bool" value="false"/>
      <property name="Client1_Command" type="array">
        <value type="string" value="xfsettingsd"/>
      </property>
      <property name="Client1_Priority" type="int" value="20"/>
      <property name="Client1_PerScreen" type="bool" value="false"/>
      <property name="Client2_Command" type="array">
        <value type="string" value="xfce4-panel"/>
      </property>
      <property name="Client2_Priority" type="int" value="25"/>
      <property name="Client2_PerScreen" type="bool" value="false"/>
    </property>
  </property>
</channel>
"""


def missing():
    """What this machine lacks for a session: a list of names, empty when
    nothing is missing."""
    lacking = [program for program in PROGRAMS if shutil.which(program) is None]
    if not os.path.exists(SYSTRAY_PLUGIN):
        lacking.append("the panel's systray plugin")
    if not os.path.isdir(XFCE_DEFAULTS):
        lacking.append(XFCE_DEFAULTS)
    if subprocess.run([SYSTEM_PYTHON, "-c", "import Xlib.display"], capture_output=True).returncode != 0:
        lacking.append("python3-xlib")
    return lacking


def listdir(folder):
    try:
        return sorted(os.listdir(folder))
    except OSError:
        return []


def processes_with(name, value):
    """Pids of the processes whose environment sets name to value."""
    wanted = ("%s=%s" % (name, value)).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if wanted in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def command_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


class XfceSession:
    """base_env: the caller's environment for the session (DISPLAY, HOME and
    XDG_RUNTIME_DIR set; HOME is the session's alone, which is how close()
    finds what it started). config_dirs, data_dirs: searched first."""

    def __init__(self, base_env, config_dirs=(), data_dirs=(), path_dirs=()):
        self.home = base_env["HOME"]
        self.runtime = base_env["XDG_RUNTIME_DIR"]
        self.dir = tempfile.mkdtemp(prefix="xfce-session-")
        # The XFCE defaults alone, without this machine's other autostart entries.
        defaults = os.path.join(self.dir, "xdg")
        os.makedirs(defaults)
        os.symlink(XFCE_DEFAULTS, os.path.join(defaults, "xfce4"))
        channels = os.path.join(self.home, ".config", "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(channels, exist_ok=True)
        for name, text in (("xfce4-panel.xml", PANEL), ("xfce4-session.xml", SESSION)):
            with open(os.path.join(channels, name), "w") as f:
                f.write(text)
        # XFCE reads /etc/xdg whatever XDG_CONFIG_DIRS says: this machine's
        # autostart entries are hidden as a user hides them (an entry of the
        # same name in the user's folder), the ones of config_dirs excepted.
        ours = {name for folder in config_dirs for name in listdir(os.path.join(folder, "autostart"))}
        user_autostart = os.path.join(self.home, ".config", "autostart")
        os.makedirs(user_autostart, exist_ok=True)
        for name in listdir(SYSTEM_AUTOSTART):
            if name.endswith(".desktop") and name not in ours:
                with open(os.path.join(user_autostart, name), "w") as f:
                    f.write("[Desktop Entry]\nType=Application\nName=%s\nHidden=true\n" % name[:-8])
        env = {k: v for k, v in base_env.items() if k not in ("SESSION_MANAGER", "DBUS_SESSION_BUS_ADDRESS")}
        env.update(
            XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
            XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
            XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
            XDG_CONFIG_DIRS=":".join([*config_dirs, defaults]),
            XDG_DATA_DIRS=":".join([*data_dirs, "/usr/share"]),
            XDG_CURRENT_DESKTOP="XFCE", XDG_SESSION_DESKTOP="xfce", DESKTOP_SESSION="xfce",
            XDG_SESSION_TYPE="x11", ICEAUTHORITY=os.path.join(self.dir, "ICEauthority"),
            PATH=":".join([*path_dirs, base_env.get("PATH", "/usr/bin:/bin")]),
            DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.runtime, "bus"))
        self._env = env
        self.bus = None
        self.proc = None
        self.log_path = os.path.join(self.dir, "xfce4-session.log")
        self._logs = []
        self._panels = []

    def env(self, **extra):
        """The environment of a program started in the session."""
        return dict(self._env, **extra)

    def start(self, seconds=45.0):
        """Logs in: the bus (the first time), then xfce4-session; returns once
        the window manager runs and the panel's tray and watcher are up. A
        session saved at the last logout is restored."""
        if self.bus is None:
            # In a group of its own, with the services it activates (xfconfd).
            self.bus = SessionBus(self.runtime, self._env, own_group=True, with_starter=True)
        log = open(self.log_path, "ab")
        self._logs.append(log)
        self.proc = start(["xfce4-session"], self._env, own_group=True, with_starter=True,
                          stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            wait_until("the XFCE session's window manager, tray and watcher", self.ready, seconds, 0.2)
        except AssertionError as error:
            raise AssertionError("%s; xfce4-session %s; its output: %s" % (
                error, "ended" if self.proc.poll() is not None else "runs", self.log()[-3000:]))

    def ready(self):
        return (self.proc.poll() is None and self._x("wm")
                and self.tray_owner() and self.watcher_host_registered())

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def gdbus(self, *args, seconds=10):
        try:
            return subprocess.run(["gdbus", "call", "--session", *args], env=self._env, capture_output=True,
                                  text=True, timeout=seconds).stdout
        except subprocess.TimeoutExpired:
            return ""

    def logout(self, seconds=30.0):
        """Logs out without asking, saving the session; returns once
        xfce4-session has ended. Its clients end as it tells them; what else
        it started ends with its group, as the end of a login would end it.
        The bus and the display stay for the next login."""
        self.gdbus("--dest", "org.xfce.SessionManager", "--object-path", "/org/xfce/SessionManager",
                   "--method", "org.xfce.Session.Manager.Logout", "false", "true")
        self.proc.wait(timeout=seconds)
        stop(self.proc, signal.SIGKILL)

    def saved_session(self):
        """The session file xfce4-session wrote at logout, as text."""
        folder = os.path.join(self.home, ".cache", "sessions")
        text = ""
        for name in listdir(folder):
            if name.startswith("xfce4-session-") and not name.endswith(".bak"):
                with open(os.path.join(folder, name), errors="replace") as f:
                    text += f.read()
        return text

    def restart_panel(self, seconds=30.0):
        """xfce4-panel -r, as the user restarts the panel: returns once the new
        panel's tray and watcher are up."""
        old = self.tray_owner()
        subprocess.run(["xfce4-panel", "-r"], env=self._env, capture_output=True, timeout=seconds)
        # A new process owns the tray (the window's id may well be the same).
        wait_until("the restarted panel", lambda: (self.tray_owner() or [None, old[1]])[1] != old[1]
                   and self.watcher_host_registered(), seconds, 0.1)

    def quit_panel(self, seconds=20.0):
        """xfce4-panel --quit (the session then leaves it stopped); returns
        once its tray and watcher are gone."""
        subprocess.run(["xfce4-panel", "--quit"], env=self._env, capture_output=True, timeout=seconds)
        wait_until("the panel to quit", lambda: self.tray_owner() is None and not self.watcher_host_registered(),
                   seconds, 0.1)

    def start_panel(self, seconds=30.0):
        """Starts the panel as the user would from a terminal of the session;
        returns once its tray and watcher are up."""
        log = open(self.log_path, "ab")
        self._logs.append(log)
        self._panels.append(start(["xfce4-panel"], self._env, with_starter=True, stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=subprocess.STDOUT))
        wait_until("the panel", lambda: self.tray_owner() and self.watcher_host_registered(), seconds, 0.1)

    # ---- what the session shows ----

    def _x(self, question):
        """The answer of xfce_tray.py (python3-xlib, with the system's
        Python) to `question` about the display, or None when it fails."""
        try:
            out = subprocess.run([SYSTEM_PYTHON, TRAY_READER, question], env=self._env, capture_output=True,
                                 text=True, timeout=20)
        except subprocess.TimeoutExpired:
            return None
        return json.loads(out.stdout) if out.returncode == 0 and out.stdout.strip() else None

    def tray_owner(self):
        """[window, pid] of the owner of the screen's system tray selection
        (the panel's tray), or None."""
        return self._x("owner")

    def watcher_host_registered(self):
        out = self.gdbus("--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher",
                         "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                         "IsStatusNotifierHostRegistered")
        return "true" in out

    def _bus_pid(self, name):
        out = self.gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                         "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
        m = re.search(r"uint32 (\d+)", out)
        return int(m.group(1)) if m else None

    def status_notifier_items(self):
        """[(pid, "busname/path")] of the items the panel's watcher holds."""
        out = self.gdbus("--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher",
                         "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                         "RegisteredStatusNotifierItems")
        items = re.findall(r"'([^']+)'", out)
        return [(self._bus_pid(item.split("/", 1)[0]), item) for item in items]

    def embedded_icons(self):
        """[(pid, window id)] of the legacy icons the panel's tray shows: the
        XEmbed clients docked in it, mapped and viewable, of programs other
        than the panel (whose plug-ins are XEmbed clients too). The pid is the
        X client's (X-Resource), else the window's _NET_WM_PID."""
        icons = self._x("icons") or []
        return [(pid, window) for pid, window in icons if not self._is_panel(pid)]

    @staticmethod
    def _is_panel(pid):
        argv = command_of(pid) if pid else []
        return bool(argv) and ("xfce4-panel" in argv[0] or "wrapper-2.0" in argv[0])

    def screenshot(self, path, height=40):
        """The panel's band along the top of the screen, as a PNG."""
        full = path + ".full.png"
        subprocess.run(["import", "-window", "root", full], env=self._env, check=True, timeout=20)
        subprocess.run(["convert", full, "-crop", "x%d+0+0" % height, "+repage", path], check=True, timeout=20)
        os.remove(full)
        return path

    # ---- the end ----

    def close(self):
        """Ends the session, its group, the bus with what it activated, and
        any process of the session's HOME that left them."""
        for panel in self._panels:
            stop(panel, grace=3.0)
        stop(self.proc, signal.SIGTERM, grace=3.0)
        if self.bus is not None:
            self.bus.close()
        for _ in range(3):
            left = processes_with("HOME", self.home)
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
            time.sleep(0.2)
        for log in self._logs:
            log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
