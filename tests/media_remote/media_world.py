"""A private session bus with fake MPRIS players, and the engine run against
it as the hub runs it. Used by the pause-media tests and benchmark.

The fake players run under Debian's own interpreter (/usr/bin/python3), which
has python3-dbus and python3-gi whatever interpreter runs the tests.
"""

import os
import shutil
import subprocess
import tempfile
import time

from support.processes import read_line, stop
from support.session_bus import SessionBus

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"


class MediaWorld:
    """A session bus in a fresh runtime folder ($XDG_RUNTIME_DIR/bus, as a
    desktop session has it). Call close() (or register it as a cleanup)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="media-")
        os.chmod(self.dir, 0o700)
        self.log = os.path.join(self.dir, "calls.log")
        open(self.log, "w").close()
        self.processes = []
        try:
            self.bus = SessionBus(self.dir)
        except RuntimeError:
            shutil.rmtree(self.dir, True)
            raise
        self.address = self.bus.address
        self.env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY")}
        self.env.update(XDG_RUNTIME_DIR=self.dir, DBUS_SESSION_BUS_ADDRESS=self.address)

    def _start(self, argv, env=None, stderr=None):
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=stderr, env=env)
        self.processes.append(proc)
        return proc

    def add_player(self, suffix, behaviour):
        proc = self._start([SYSTEM_PYTHON, os.path.join(HERE, "fake_player.py"), suffix, behaviour, self.log],
                           env=self.env)
        if read_line(proc, 20) != "ready\n":
            raise RuntimeError("fake player %s did not start" % suffix)

    def calls(self):
        """[(player suffix, method, monotonic seconds)] in arrival order."""
        with open(self.log) as log:
            return [(s, m, float(t)) for s, m, t in (line.split() for line in log)]

    def clear_calls(self):
        open(self.log, "w").close()

    def engine(self, engine, *args, env=None):
        start = time.monotonic()
        result = subprocess.run([engine, *args], capture_output=True, stdin=subprocess.DEVNULL,
                                env=self.env if env is None else env, timeout=20)
        return result, time.monotonic() - start

    def close(self):
        for proc in reversed(self.processes):
            stop(proc)
        self.bus.close()
        shutil.rmtree(self.dir, True)
