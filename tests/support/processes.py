"""Processes for tests: start them (in a group of their own when they fork),
read their lines with a deadline, stop them and whatever they forked.
Standard library only."""
import ctypes
import os
import queue
import select
import signal
import subprocess
import threading
import time


def wait_until(what, predicate, seconds=10.0, interval=0.05):
    """Polls predicate until it gives a true value, which it returns; raises
    AssertionError naming `what` after the deadline."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (seconds, what))
        time.sleep(interval)


def read_line(source, seconds):
    """The next line from a process's standard output, a pipe or a descriptor,
    as text; None at end of file or after the deadline. Reads byte by byte so
    that nothing after the line is taken from the pipe."""
    if isinstance(source, subprocess.Popen):
        source = source.stdout
    fd = source if isinstance(source, int) else source.fileno()
    end = time.monotonic() + seconds
    data = b""
    while not data.endswith(b"\n"):
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 1)
        if not chunk:
            return None
        data += chunk
    return data.decode(errors="replace")


def read_until_newline(fd, seconds):
    """What arrives on fd up to its first newline, its end or the deadline
    (a readiness pipe: the caller looks for its word in it)."""
    end = time.monotonic() + seconds
    data = b""
    while b"\n" not in data:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, 256)
        if not chunk:
            break
        data += chunk
    return data


def close_pipes(proc):
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        if stream is not None:
            try:
                stream.close()
            except (OSError, ValueError):
                pass


def _signal(proc, sig):
    """Signals proc, and its whole group when it leads one of its own."""
    try:
        if getattr(proc, "own_group", False):
            os.killpg(proc.pid, sig)
        else:
            proc.send_signal(sig)
    except (ProcessLookupError, PermissionError):
        pass


def stop(proc, sig=signal.SIGTERM, grace=5.0, keep_pipes=False):
    """Ends proc (sig, then SIGKILL after `grace` seconds), reaps it and
    closes its pipes (not with keep_pipes: threads still read them). A
    process started with a group of its own takes the group with it, so
    what it forked does not outlive the test."""
    if proc is None:
        return
    if proc.poll() is None:
        _signal(proc, sig)
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            _signal(proc, signal.SIGKILL)
            proc.wait(timeout=5)
    if getattr(proc, "own_group", False):
        # What it forked may still run after it ended.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
    if not keep_pipes:
        close_pipes(proc)


# Resolved here, not in a child between fork and exec.
_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def killed_with_starter(then=None):
    """A preexec_fn (running `then` after it, when given): the child gets
    SIGKILL when the thread that started it ends, and so when the test is
    killed (a deadline's SIGKILL, `timeout`) and none of its clean-ups run.
    A service in a session of its own needs it most: a kill of the test's
    group does not reach it. Not for a process meant to outlive its starter,
    nor for one started on a thread that ends first."""
    starter = os.getpid()

    def arm():
        _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != starter:  # the starter ended before the signal was armed
            os._exit(1)
        if then is not None:
            then()
    return arm


def start(argv, env=None, own_group=False, with_starter=False, **kwargs):
    """subprocess.Popen; with own_group, in a session (and so a group) of its
    own, which stop() then ends as a whole: for a service that forks helpers
    of its own. Without, the process stays in the test's group, where CTest's
    kill at a timeout still reaches it. with_starter: killed_with_starter."""
    if with_starter:
        kwargs["preexec_fn"] = killed_with_starter(kwargs.get("preexec_fn"))
    proc = subprocess.Popen(argv, env=env, start_new_session=own_group, **kwargs)
    proc.own_group = own_group
    return proc


def spawn(test, argv, env=None, sig=signal.SIGTERM, **kwargs):
    """start() with stop() among the test's clean-ups (ending it with sig),
    so the process ends also when the case fails."""
    proc = start(argv, env, **kwargs)
    test.addCleanup(stop, proc, sig)
    return proc


class Lines:
    """A stream's lines, read on a thread so that the writer never blocks,
    with deadlines for the waits:
      - wait_for(text): the first line from `start` on holding text;
      - next(): the lines one after another, as they come."""

    def __init__(self, stream):
        self.lines = []
        self.ended = False
        self._cond = threading.Condition()
        self._queue = queue.Queue()
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        try:
            for raw in iter(stream.readline, b""):
                line = raw.decode(errors="replace").rstrip("\n")
                with self._cond:
                    self.lines.append(line)
                    self._cond.notify_all()
                self._queue.put(line)
        except (OSError, ValueError):  # the stream closed under us
            pass
        with self._cond:
            self.ended = True
            self._cond.notify_all()
        self._queue.put(None)

    def wait_for(self, text, seconds=10.0, start=0, prefix=False):
        """The number of lines up to and including the first one from index
        `start` on that holds text (begins with it, with prefix): 0 when none
        came before the deadline or the end of the stream."""
        end = time.monotonic() + seconds
        with self._cond:
            while True:
                for i in range(start, len(self.lines)):
                    line = self.lines[i]
                    if line.startswith(text) if prefix else text in line:
                        return i + 1
                left = end - time.monotonic()
                if left <= 0 or self.ended:
                    return 0
                self._cond.wait(left)

    def wait_line(self, text, seconds=10.0, prefix=True):
        """The first line that begins with (or holds) text, or None."""
        n = self.wait_for(text, seconds, prefix=prefix)
        return self.lines[n - 1] if n else None

    def next(self, seconds=10.0):
        """The next line not yet taken by next(); None at the stream's end.
        Raises AssertionError when none comes in time."""
        try:
            return self._queue.get(timeout=seconds)
        except queue.Empty:
            raise AssertionError("no line within %.0f s" % seconds)

    def rest(self, seconds=10.0):
        out = []
        while (line := self.next(seconds)) is not None:
            out.append(line)
        return out

    def text(self):
        with self._cond:
            return "\n".join(self.lines)


class Collector:
    """Reads a pipe to its end on a thread, so its writer never blocks; keeps
    every chunk with the time it came."""

    def __init__(self, stream):
        self.chunks = []  # (monotonic seconds, bytes)
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        fd = stream.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                return
            if not chunk:
                return
            now = time.monotonic()
            with self.lock:
                self.chunks.append((now, chunk))

    def data(self):
        with self.lock:
            return b"".join(c for _, c in self.chunks)

    def size(self):
        with self.lock:
            return sum(len(c) for _, c in self.chunks)
