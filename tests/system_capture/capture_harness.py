"""What the capture-system tests share, with the simulated server and on
PipeWire: processes stopped in the test's clean-ups, their lines read with a
deadline, and the level of one tone in captured 16-bit PCM."""
import math
import queue
import struct
import subprocess
import threading

DEADLINE = 10.0


def spawn(test, argv, env=None, **kwargs):
    """Starts a process that the test's clean-ups kill (if it still runs),
    reap and whose pipes they close, also when the case fails."""
    proc = subprocess.Popen(argv, env=env, **kwargs)

    def stop():
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            if stream:
                stream.close()
    test.addCleanup(stop)
    return proc


class Lines:
    """Lines of a stream, read on a thread, each wait with a deadline."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        threading.Thread(target=self._run, args=(stream,), daemon=True).start()

    def _run(self, stream):
        for line in stream:
            self.lines.put(line.decode(errors="replace").rstrip("\n"))
        self.lines.put(None)

    def line(self, timeout=DEADLINE):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no line within %.0f s" % timeout)

    def rest(self):
        out = []
        while (line := self.line()) is not None:
            out.append(line)
        return out


def tone_level(samples, frequency, rate):
    """Amplitude (full scale 1.0) of one frequency in 16-bit samples: the
    median over 50 ms windows. A stretch lost or repeated on a loaded machine
    shifts the tone's phase, and one sum over the whole would let the parts
    before and after cancel; here it costs a window."""
    window = max(rate // 20, 1)
    if len(samples) < 2 * window:
        return _coherent_level(samples, frequency, rate)
    levels = sorted(_coherent_level(samples[i:i + window], frequency, rate)
                    for i in range(0, len(samples) - window + 1, window))
    return levels[len(levels) // 2]


def _coherent_level(samples, frequency, rate):
    w = 2 * math.pi * frequency / rate
    c = sum(v * math.cos(w * i) for i, v in enumerate(samples))
    s = sum(v * math.sin(w * i) for i, v in enumerate(samples))
    return 2 * math.hypot(c, s) / max(len(samples), 1) / 32767


def left_channel(pcm, channels=2, frames=None):
    """The first channel of interleaved 16-bit PCM, its last `frames` only
    when given."""
    count = len(pcm) // (2 * channels)
    values = struct.unpack("<%dh" % (count * channels), pcm[:count * 2 * channels])
    left = values[::channels]
    return left[-frames:] if frames else left
