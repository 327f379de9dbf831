"""A private session bus: dbus-daemon on a socket in a folder of the caller's
(a runtime folder, as a desktop session has it, $XDG_RUNTIME_DIR/bus) or of
its own, ready once it has printed its address."""
import os
import shutil
import subprocess
import tempfile

from support.processes import read_line, start, stop


class SessionBus:
    """own_group: in a session of its own, as the daemons that use it (the
    bus then outlives a command that started it and exits, unless
    with_starter: see processes.killed_with_starter)."""

    def __init__(self, folder=None, env=None, seconds=10.0, own_group=False, with_starter=False):
        self._own = folder is None
        self.folder = tempfile.mkdtemp(prefix="session-bus-") if self._own else folder
        self.address = "unix:path=" + os.path.join(self.folder, "bus")
        # stderr: its note that it may not raise its descriptor limit.
        self.proc = start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + self.address,
                           "--print-address=1"], env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, own_group=own_group,
                          with_starter=with_starter)
        if read_line(self.proc, seconds) is None:
            self.close()
            raise RuntimeError("the private session bus did not start")
        self.pid = self.proc.pid

    def env(self, base=None):
        """base (default: this process's environment) with this bus as the
        session bus."""
        return dict(os.environ if base is None else base, DBUS_SESSION_BUS_ADDRESS=self.address)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        stop(self.proc)
        if self._own:
            shutil.rmtree(self.folder, ignore_errors=True)
