#!/usr/bin/env python3
"""A private PipeWire graph for tests and benchmarks: PipeWire, WirePlumber
and pipewire-pulse on a runtime folder, session bus, configuration and state
folder of their own, with a null sink "speakers" and a null source
"microphone" standing in for hardware. Standard library only.

As a module:

    with PrivatePipeWire() as pw:
        subprocess.run(["pw-dump"], env=pw.env)

As a command (PYTHONPATH=tests python3 -m support.private_pipewire ...):

    private_pipewire.py start [--quantum N]   prints "export NAME=value" lines
                                              and "export PRIVATE_PIPEWIRE_PIDS=..."
    private_pipewire.py stop                  stops what start started (from the
                                              environment printed by start)
    private_pipewire.py run [--quantum N] -- COMMAND...
                                              runs COMMAND inside the instance
                                              and stops it afterwards

Only the processes started here are stopped, by their process ids; the
folders are removed afterwards. Every wait has a deadline.
"""
import argparse
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from support.processes import killed_with_starter
from support.session_bus import SessionBus

SPEAKERS = "speakers"
MICROPHONE = "microphone"

# Null nodes of the support library: the sink drives the graph while linked,
# the source produces silence. Both rank above anything a test publishes, so
# the defaults are the stand-ins for hardware; the source ranks above the
# sink, whose monitor would otherwise be chosen as the default source.
_NULL_NODES = """
context.objects = [
  { factory = adapter
    args = {
      factory.name     = support.null-audio-sink
      node.name        = "%(sink)s"
      node.description = "Speakers"
      media.class      = Audio/Sink
      audio.position   = [ FL FR ]
      audio.rate       = 48000
      priority.session = 1000
      priority.driver  = 2000
      object.linger    = true
      monitor.channel-volumes = true
    }
  }
  { factory = adapter
    args = {
      factory.name     = support.null-audio-sink
      node.name        = "%(source)s"
      node.description = "Microphone"
      media.class      = Audio/Source/Virtual
      audio.position   = [ MONO ]
      audio.rate       = 48000
      priority.session = 2000
      priority.driver  = 1500
      object.linger    = true
    }
  }
]
"""

_CLOCK = """
context.properties = {
  default.clock.rate = 48000
  default.clock.quantum = %(quantum)d
  default.clock.min-quantum = %(quantum)d
  default.clock.max-quantum = %(quantum)d
}
"""

# Variables a client needs to reach the instance (and nothing else).
_ENV_KEYS = ("XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "HOME",
             "DBUS_SESSION_BUS_ADDRESS", "PIPEWIRE_REMOTE", "PULSE_SERVER",
             "PIPEWIRE_RUNTIME_DIR", "PULSE_RUNTIME_PATH")


class PipeWireError(RuntimeError):
    pass


class PrivatePipeWire:
    """Context manager: start() on enter, stop() on exit (also on failure).
    The daemons and their bus run in sessions of their own, out of reach of a
    kill of the starter's group: they are killed when the thread that started
    them ends, so that a test killed at its deadline leaves none behind;
    outlive=True keeps them for the "start" command, which leaves them
    running for "stop"."""

    def __init__(self, quantum=None, start_timeout=15.0, extra_conf="", outlive=False):
        self.quantum = quantum
        self.outlive = outlive
        self.start_timeout = start_timeout
        self.extra_conf = extra_conf
        self.root = None
        self.env = None
        self.bus = None
        self.pids = []
        self._procs = []
        self._logs = []

    # -- life ------------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.root = tempfile.mkdtemp(prefix="private-pw-")
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self):
        root = self.root
        run = os.path.join(root, "run")
        config = os.path.join(root, "config")
        state = os.path.join(root, "state")
        home = os.path.join(root, "home")
        for d in (run, config, state, home):
            os.makedirs(d, mode=0o700)
        conf_d = os.path.join(config, "pipewire", "pipewire.conf.d")
        os.makedirs(conf_d)
        with open(os.path.join(conf_d, "50-private-nodes.conf"), "w") as f:
            f.write(_NULL_NODES % {"sink": SPEAKERS, "source": MICROPHONE})
            if self.quantum:
                f.write(_CLOCK % {"quantum": int(self.quantum)})
            f.write(self.extra_conf)

        env = {k: v for k, v in os.environ.items() if k not in _ENV_KEYS}
        env.update(XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=config, XDG_STATE_HOME=state, HOME=home)
        env["PIPEWIRE_REMOTE"] = os.path.join(run, "pipewire-0")
        env["PULSE_SERVER"] = "unix:" + os.path.join(run, "pulse", "native")
        # No desktop around: keep the tools from looking for one.
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        deadline = time.monotonic() + self.start_timeout

        self.bus = SessionBus(run, env, own_group=True, with_starter=not self.outlive)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        self.pids.append(self.bus.pid)
        self.env = env

        self._start_daemons(deadline)

    def _start_daemons(self, deadline):
        self._spawn(["pipewire"], "pipewire")
        self._wait(deadline, lambda: self._quiet(["pw-cli", "info", "0"]), "pipewire")
        self._spawn(["wireplumber"], "wireplumber")
        self._spawn(["pipewire-pulse"], "pipewire-pulse")
        self._wait(deadline, self._defaults_ready, "the default sink and source")
        self._wait(deadline, lambda: self._quiet(["pactl", "info"]), "pipewire-pulse")

    def kill_daemons(self):
        """Ends PipeWire, WirePlumber and pipewire-pulse with SIGKILL, as a
        crash would (the session bus stays)."""
        daemons = self.pids[1:]
        for pid in daemons:
            _kill(pid, signal.SIGKILL)
        for pid in daemons:
            _wait_pid(pid, 5.0)
        del self.pids[1:]
        self._procs = []

    def start_daemons(self):
        """Starts the daemons again after kill_daemons (same folders and
        configuration); returns once the defaults and pipewire-pulse answer."""
        self._start_daemons(time.monotonic() + self.start_timeout)

    def stop(self):
        for pid in reversed(self.pids):
            _kill(pid, signal.SIGTERM)
        for pid in reversed(self.pids):
            if not _wait_pid(pid, 3.0):
                _kill(pid, signal.SIGKILL)
                _wait_pid(pid, 2.0)
        for p in self._procs + ([self.bus.proc] if self.bus else []):
            try:
                p.wait(timeout=0.1)
            except subprocess.TimeoutExpired:
                pass
        if self.bus:
            self.bus.close()
            self.bus = None
        self.pids = []
        self._procs = []
        for f in self._logs:
            f.close()
        self._logs = []
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    # -- helpers for tests ---------------------------------------------------
    def run(self, args, timeout=10, check=True, **kw):
        """Runs a client of the instance; returns the CompletedProcess."""
        r = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=timeout, **kw)
        if check and r.returncode != 0:
            raise PipeWireError("%s failed (%d): %s" % (" ".join(args), r.returncode, r.stderr.strip()))
        return r

    def popen(self, args, **kw):
        return subprocess.Popen(args, env=dict(self.env, **kw.pop("env", {})), **kw)

    def log(self, name):
        try:
            with open(os.path.join(self.root, name + ".log"), "rb") as f:
                return f.read().decode(errors="replace")
        except (OSError, TypeError):
            return ""

    def metadata(self, key):
        """The value of a key of the "default" metadata, or None."""
        r = self.run(["pw-metadata", "-n", "default", "0", key], check=False)
        for line in r.stdout.splitlines():
            if "key:'%s'" % key in line and "value:'" in line:
                return line.split("value:'", 1)[1].split("'", 1)[0]
        return None

    def pid_of(self, name):
        return self.pids[1 + ["pipewire", "wireplumber", "pipewire-pulse"].index(name)]

    # -- internals -----------------------------------------------------------
    def _spawn(self, args, name):
        log = open(os.path.join(self.root, name + ".log"), "wb")
        self._logs.append(log)
        p = subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                             start_new_session=True, preexec_fn=None if self.outlive else killed_with_starter())
        self._procs.append(p)
        self.pids.append(p.pid)

    def _quiet(self, args):
        try:
            return subprocess.run(args, env=self.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=5).returncode == 0
        except subprocess.TimeoutExpired:
            return False

    def _defaults_ready(self):
        sink = self.metadata("default.audio.sink")
        source = self.metadata("default.audio.source")
        return bool(sink and SPEAKERS in sink and source and MICROPHONE in source)

    def _wait(self, deadline, ready, what):
        while not ready():
            for p in self._procs:
                if p.poll() is not None:
                    raise PipeWireError("%s ended with %s while waiting for %s: %s" % (
                        p.args[0], p.returncode, what, self.log(p.args[0])[-2000:]))
            if time.monotonic() > deadline:
                raise PipeWireError("timed out waiting for " + what)
            time.sleep(0.02)


def _kill(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def _wait_pid(pid, seconds):
    """True once pid is gone (reaped by us or, for a daemon, by init)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                return True
        except ChildProcessError:
            # Not our child (the forked bus): poll for existence.
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return True
        time.sleep(0.01)
    return False


def _exports(pw):
    lines = ["export %s=%s" % (k, shlex.quote(pw.env[k])) for k in _ENV_KEYS if k in pw.env]
    lines.append("export PRIVATE_PIPEWIRE_PIDS=%s" % shlex.quote(" ".join(map(str, pw.pids))))
    lines.append("export PRIVATE_PIPEWIRE_ROOT=%s" % shlex.quote(pw.root))
    return "\n".join(lines)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="cmd", required=True)
    start = sub.add_parser("start", help="start and print the environment (export lines)")
    start.add_argument("--quantum", type=int)
    sub.add_parser("stop", help="stop what start started (reads PRIVATE_PIPEWIRE_PIDS/_ROOT)")
    runp = sub.add_parser("run", help="run a command inside a private instance")
    runp.add_argument("--quantum", type=int)
    runp.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)

    if args.cmd == "start":
        pw = PrivatePipeWire(quantum=args.quantum, outlive=True)
        pw.start()
        # The daemons outlive this command; "stop" ends them by pid.
        pw._procs = []
        for f in pw._logs:
            f.close()
        pw._logs = []
        print(_exports(pw))
        return 0
    if args.cmd == "stop":
        pids = [int(p) for p in os.environ.get("PRIVATE_PIPEWIRE_PIDS", "").split()]
        root = os.environ.get("PRIVATE_PIPEWIRE_ROOT", "")
        if not pids or not os.path.basename(root).startswith("private-pw-"):
            print("private_pipewire: PRIVATE_PIPEWIRE_PIDS/ROOT not set", file=sys.stderr)
            return 2
        pw = PrivatePipeWire()
        pw.pids = pids
        pw.root = root
        pw.stop()
        return 0
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("run needs a command")
    with PrivatePipeWire(quantum=args.quantum) as pw:
        print("private_pipewire: running in %s" % pw.root, file=sys.stderr)
        return subprocess.run(command, env=pw.env).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
