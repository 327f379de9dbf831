"""A virtual X display of its own: Xvfb picks a free display number itself
(-displayfd). A number it reports may still be unreachable when another X
server on this machine holds the same number (one in another mount namespace
of the X socket folder); the display is checked and, if it does not answer,
Xvfb starts afresh."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

from support.processes import read_until_newline, start, stop


class XvfbError(RuntimeError):
    pass


class Xvfb:
    """screen: WIDTHxHEIGHTxDEPTH. args: more Xvfb options."""

    def __init__(self, screen="1280x800x24", args=(), attempts=3, seconds=15.0, env=None):
        self.screen = screen
        self.args = list(args)
        self.env = env
        self.dir = tempfile.mkdtemp(prefix="xvfb-")
        self.logs = []
        self.proc = None
        self.display = None
        for attempt in range(attempts):
            self.proc, self.display = self._start(attempt, seconds)
            if self._answers():
                return
            stop(self.proc, signal.SIGKILL)
        text = self.log()
        self.close()
        raise XvfbError("no usable virtual display: " + text)

    def _start(self, attempt, seconds):
        read_fd, write_fd = os.pipe()
        path = os.path.join(self.dir, "xvfb-%d.log" % attempt)
        self.logs.append(path)
        with open(path, "wb") as log:
            proc = start(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.screen, "-nolisten", "tcp",
                          "-noreset", *self.args], self.env, pass_fds=(write_fd,), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=log)
        os.close(write_fd)
        number = read_until_newline(read_fd, seconds).decode(errors="replace").strip()
        os.close(read_fd)
        return proc, ":" + number

    def _answers(self):
        if self.display == ":" or self.proc.poll() is not None:
            return False
        env = dict(os.environ if self.env is None else self.env, DISPLAY=self.display)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                if subprocess.run(["xdpyinfo"], env=env, capture_output=True, timeout=5).returncode == 0:
                    return True
            except subprocess.TimeoutExpired:
                pass
            time.sleep(0.1)
        return False

    def log(self):
        text = ""
        for path in self.logs:
            try:
                with open(path, errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def kill(self):
        """Ends the server at once (a test of the display's loss)."""
        stop(self.proc, signal.SIGKILL)

    def close(self):
        stop(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)
