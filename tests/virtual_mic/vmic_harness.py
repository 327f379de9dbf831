"""Runs the virtual microphone end to end: a private audio server with the
plug-in bundle in its plug-in folder, the engine's "play-mic" feeding the
device and its "capture-device" recording from it. Standard library only.

Every process gets a deadline and is ended by the context managers even when
a test fails; each server lives in its own temporary directory.
"""
import array
import math
import os
import random
import signal
import subprocess
import threading
import time

from support.audio_server import AudioServer as PrivateAudioServer
from support.processes import Lines, close_pipes, stop

UID = "com.orvaneworks.virtualmic"


class Tools:
    def __init__(self, server, engine, control, plugins):
        self.server = server
        self.engine = engine
        self.control = control
        self.plugins = plugins


class AudioServer(PrivateAudioServer):
    """audio-server on a socket of its own, with the plug-in folder."""

    def __init__(self, tools):
        super().__init__(tools.server, plugins=tools.plugins, socket_name="audio.sock", prefix="vmic-")
        self.tools = tools

    def control(self, *args):
        r = subprocess.run([self.tools.control, UID] + [str(a) for a in args], env=self.env,
                           capture_output=True, text=True, timeout=10)
        if r.returncode != 0:
            raise RuntimeError("virtual-mic-control %s: %s" % (args, r.stderr))
        return r.stdout.strip()


class Capture:
    """capture-device from the virtual microphone; keeps every byte with the
    time it arrived."""

    def __init__(self, server, rate, channels):
        self.rate, self.channels = rate, channels
        self.proc = subprocess.Popen(
            [server.tools.engine, "capture-device", "--device-uid", UID, "--rate", str(rate),
             "--channels", str(channels)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=server.env)
        self.stderr = Lines(self.proc.stderr)
        self.chunks = []  # (monotonic time, bytes)
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            data = os.read(fd, 65536)
            if not data:
                return
            now = time.monotonic()
            with self.lock:
                self.chunks.append((now, data))

    def ready(self, seconds=10.0):
        return self.stderr.wait_line("READY capture-device", seconds)

    def byte_count(self):
        with self.lock:
            return sum(len(c) for _, c in self.chunks)

    def samples(self):
        with self.lock:
            data = b"".join(c for _, c in self.chunks)
        data = data[: len(data) // 2 * 2]
        return array.array("h", data)

    def stop(self):
        stop(self.proc, keep_pipes=True)
        self.reader.join(timeout=5)
        self.stderr.thread.join(timeout=5)
        close_pipes(self.proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class PlayMic:
    """play-mic into the virtual microphone; the caller writes PCM."""

    def __init__(self, server, rate, channels):
        self.rate, self.channels = rate, channels
        self.proc = subprocess.Popen(
            [server.tools.engine, "play-mic", "--device-uid", UID, "--rate", str(rate),
             "--channels", str(channels)],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=server.env)
        self.stderr = Lines(self.proc.stderr)

    def ready(self, seconds=10.0):
        return self.stderr.wait_line("READY play-mic", seconds)

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def play_paced(self, samples, lead_seconds=0.12, chunk_seconds=0.01):
        """Writes at real-time pace, keeping lead_seconds ahead of playback so
        that the engine's ring neither runs dry nor overflows: it holds 250 ms
        and the queue plays 30 ms of primed silence first, so the lead plus
        that silence plus one chunk must stay well below 250 ms."""
        frame_bytes = 2 * self.channels
        data = samples.tobytes()
        chunk = int(self.rate * chunk_seconds) * frame_bytes
        start = time.monotonic()
        lead = int(self.rate * lead_seconds) * frame_bytes
        self.write(data[:lead])
        pos = lead
        while pos < len(data):
            due = start + (pos - lead) / frame_bytes / self.rate
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            self.write(data[pos:pos + chunk])
            pos += chunk

    def finish(self, seconds=10.0):
        """Closes standard input; play-mic stops at once and exits 0."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            return self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            stop(self.proc, signal.SIGKILL, keep_pipes=True)
            return None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        stop(self.proc, keep_pipes=True)
        self.stderr.thread.join(timeout=5)
        close_pipes(self.proc)


# ---------------------------------------------------------------------------
# Signals and comparison


def noise(frames, channels, amplitude=0.25, seed=1):
    """Pseudo-random 16-bit PCM, the same on every run."""
    rng = random.Random(seed)
    top = int(32767 * amplitude)
    return array.array("h", (rng.randint(-top, top) for _ in range(frames * channels)))


def smooth_noise(frames, channels, amplitude=0.25, seed=2, width=16):
    """Noise through a moving average: little above rate / width, so it
    survives resampling nearly unchanged."""
    rng = random.Random(seed)
    top = 32767 * amplitude
    raw = [rng.uniform(-1.0, 1.0) for _ in range(frames + width)]
    acc = sum(raw[:width])
    mono = []
    for i in range(frames):
        mono.append(acc / width)
        acc += raw[i + width] - raw[i]
    peak = max(abs(v) for v in mono) or 1.0
    out = array.array("h", bytes(2 * frames * channels))
    for i, v in enumerate(mono):
        for c in range(channels):
            out[i * channels + c] = int(v / peak * top)
    return out


def channel(samples, channels, index=0):
    return samples[index::channels] if channels > 1 else samples


def first_nonzero(samples, threshold=0):
    for i, v in enumerate(samples):
        if abs(v) > threshold:
            return i
    return -1


def correlation(a, b, offset, length):
    """Normalised correlation of a[offset:offset+length] with b[:length]."""
    sab = saa = sbb = 0.0
    for i in range(length):
        x = a[offset + i]
        y = b[i]
        sab += x * y
        saa += x * x
        sbb += y * y
    if saa == 0 or sbb == 0:
        return 0.0
    return sab / math.sqrt(saa * sbb)


def align(captured, played, search=64, window=4800):
    """The offset of the played signal inside the capture: found near the
    capture's first sound and refined by correlation over a window."""
    start = first_nonzero(captured, threshold=8)
    if start < 0:
        return None, 0.0
    first = first_nonzero(played, threshold=8)
    guess = start - first
    best, best_r = None, -2.0
    length = min(window, len(played))
    for off in range(max(0, guess - search), guess + search + 1):
        if off + length > len(captured):
            break
        r = correlation(captured, played, off, length)
        if r > best_r:
            best, best_r = off, r
    return best, best_r


def gain(captured, played, offset, length):
    """Least-squares gain of the capture against the played signal."""
    num = den = 0.0
    for i in range(length):
        num += captured[offset + i] * played[i]
        den += played[i] * played[i]
    return num / den if den else 0.0
