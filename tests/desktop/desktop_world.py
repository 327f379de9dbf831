"""A private desktop for one test: its own desktop-services daemon on a socket
in a fresh temporary folder, the control tool, an optional recording focused
application, and the engine run as the hub runs it.

Paths of the programs come from the environment that CTest sets:
ORVANE_ENGINE, DESKTOP_SERVICES, DESKTOP_CTL.
"""

import json
import os
import resource
import shutil
import subprocess
import tempfile
import time

from support.processes import read_line, stop

ENGINE = os.environ.get("ORVANE_ENGINE", "")
DAEMON = os.environ.get("DESKTOP_SERVICES", "")
CTL = os.environ.get("DESKTOP_CTL", "")

COMMAND = 0x100000
KEY_V = 9
KEY_RETURN = 36


class DesktopWorld:
    """extra: more daemon options; test controls are on unless controls=False."""

    def __init__(self, test, *extra, controls=True, max_files=None):
        self.dir = tempfile.mkdtemp(prefix="desktop-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.socket = os.path.join(self.dir, "desktop.sock")
        self.env = dict(os.environ, DESKTOP_SERVICES_SOCKET=self.socket)
        self.test = test
        options = ["--test-controls"] if controls else []
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (max_files, max_files))) if max_files else None
        self.daemon = subprocess.Popen([DAEMON, "--socket", self.socket, *options, *extra],
                                       stdout=subprocess.PIPE, env=self.env, preexec_fn=limit)
        test.addCleanup(stop, self.daemon)
        line = read_line(self.daemon, 10)
        test.assertEqual(line, "READY %s\n" % self.socket)
        self.recorder_log = None

    def ctl(self, *args, check=True):
        result = subprocess.run([CTL, *args], capture_output=True, env=self.env, timeout=120)
        if check:
            self.test.assertEqual(result.returncode, 0, result.stderr)
        return result

    def grant_engine(self):
        self.ctl("trust", "grant", os.path.realpath(ENGINE))

    def start_recorder(self, *extra):
        self.recorder_log = os.path.join(self.dir, "focus.log")
        proc = subprocess.Popen([CTL, "focus-recorder", "--log", self.recorder_log, *extra],
                                stdout=subprocess.PIPE, env=self.env)
        self.test.addCleanup(stop, proc)
        self.test.assertEqual(read_line(proc, 10), "READY\n")
        return proc

    def recorded(self):
        """The recorder's log lines as dictionaries, once the log has been
        still for 50 ms (the recorder writes each line as it happens)."""
        if not self.recorder_log:
            return []
        deadline = time.monotonic() + 5
        last = None
        while True:
            time.sleep(0.05)
            with open(self.recorder_log, "rb") as f:
                data = f.read()
            if data == last or time.monotonic() > deadline:
                break
            last = data
        return [json.loads(line) for line in data.decode("utf-8").splitlines()]

    def keys(self):
        return [(e["key"], e["down"], e["flags"]) for e in self.recorded() if "key" in e]

    def pasteboard(self):
        """{"changeCount": n, "items": [{type: bytes}]}"""
        data = json.loads(self.ctl("pasteboard-read").stdout)
        data["items"] = [{t: bytes.fromhex(v) for t, v in item.items()} for item in data["items"]]
        return data

    def engine(self, *args, stdin=b"", env=None, timeout=10):
        return subprocess.run([ENGINE, *args], input=stdin, capture_output=True,
                              env=env or self.env, timeout=timeout)
