"""The audio server for one test or benchmark: a folder of its own with its
socket, its world file and its log; readiness through --ready-fd (or, for a
server whose descriptors a test arranges itself, its socket appearing) with a
deadline; stopped on close(), also when starting failed.

    with AudioServer(SERVER, world={"devices": [...]}, test_controls=True) as server:
        subprocess.run([ENGINE, "list-devices"], env=server.env)

On PipeWire (pipewire=True) the base environment is the private graph's
(support.private_pipewire.PrivatePipeWire.env)."""
import json
import os
import resource
import shutil
import subprocess
import tempfile
import time

from support.processes import read_until_newline, start, stop


class AudioServerError(RuntimeError):
    pass


class AudioServer:
    """binary: the audio-server program. world: a dict (written to
    world.json in the folder), a callable given the folder that returns one,
    or a path. plugins: the plug-in folder. args: more options. env: the
    base environment (default: this process's). files: a descriptor limit
    for the server. ready: "fd" (--ready-fd) or "socket" (the socket file
    appears). socket_name: the socket's path inside the folder (the
    server makes the folders in it). wrapper: a command the server runs under, e.g.
    ["sh", "-c", 'exec "$0" "$@" <&-']. log: True (stdout and stderr to
    server.log), or a dict of Popen stream arguments."""

    def __init__(self, binary, world=None, plugins=None, pipewire=False, test_controls=False, args=(), env=None,
                 files=None, ready="fd", ready_seconds=10.0, socket_name="server.sock", prefix="audio-server-",
                 wrapper=(), log=True):
        self.binary = binary
        self.world = world
        self.plugins = plugins
        self.pipewire = pipewire
        self.test_controls = test_controls
        self.args = list(args)
        self.files = files
        self.ready = ready
        self.ready_seconds = ready_seconds
        self.wrapper = list(wrapper)
        self.log_option = log
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.socket = os.path.join(self.dir, socket_name)
        self.log_path = os.path.join(self.dir, "server.log")
        self.world_path = None
        self.env = dict(os.environ if env is None else env, AUDIO_SERVER_SOCKET=self.socket)
        self.proc = None
        self._log = None

    def __enter__(self):
        """Starts the server unless start() already has."""
        return self if self.running() else self.start()

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def __exit__(self, *exc):
        self.close()

    def path(self, name):
        """A file of the server's folder (recordings, worlds)."""
        return os.path.join(self.dir, name)

    def command(self):
        command = [self.binary, "--socket", self.socket]
        if self.pipewire:
            command.append("--pipewire")
        world = self.world(self.dir) if callable(self.world) else self.world
        if isinstance(world, dict):
            self.world_path = self.path("world.json")
            with open(self.world_path, "w") as f:
                json.dump(world, f)
        elif world:
            self.world_path = world
        if self.world_path:
            command += ["--world", self.world_path]
        if self.plugins:
            command += ["--plugins", self.plugins]
        if self.test_controls:
            command.append("--test-controls")
        return command + self.args

    def start(self):
        """Starts the server and waits until it is ready; raises
        AudioServerError with its log when it is not, and when it runs
        already (a second one would leave the first running)."""
        if self.running():
            raise AudioServerError("audio-server runs already")
        command = self.command()
        streams = {}
        if self.log_option is True:
            self._log = open(self.log_path, "wb")
            streams = dict(stdout=self._log, stderr=self._log)
        elif self.log_option:
            streams = dict(self.log_option)
        limit = None
        if self.files:
            files = self.files
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))  # noqa: E731
        read_fd = write_fd = None
        if self.ready == "fd":
            read_fd, write_fd = os.pipe()
            command += ["--ready-fd", str(write_fd)]
        try:
            self.proc = start(self.wrapper + command, self.env, pass_fds=(write_fd,) if write_fd else (),
                              preexec_fn=limit, **streams)
        finally:
            if write_fd is not None:
                os.close(write_fd)
        if read_fd is not None:
            answer = read_until_newline(read_fd, self.ready_seconds)
            os.close(read_fd)
            up = b"ready" in answer
        else:
            deadline = time.monotonic() + self.ready_seconds
            while not os.path.exists(self.socket) and self.proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            up = os.path.exists(self.socket)
        if not up:
            log = self.log()
            self.close()
            raise AudioServerError("audio-server did not start: " + log)
        return self

    def log(self):
        if self._log:
            self._log.flush()
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def stop(self, sig=None):
        """Ends the server (the folder stays: start() may run it again)."""
        if sig is None:
            stop(self.proc)
        else:
            stop(self.proc, sig)
        if self._log:
            self._log.close()
            self._log = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
