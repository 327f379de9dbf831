#!/usr/bin/env python3
"""capture-system over PipeWire: CPU and time to readiness (not run by ctest).

  capture_pipewire_bench.py ENGINE AUDIO_SERVER cpu   [SECONDS] [RUNS]
      CPU of the engine, audio-server and PipeWire's daemon while capturing
      two playing streams (pw-play 440 Hz, paplay 1000 Hz), at quantum 1024;
      SECONDS of capture (default 20), RUNS runs (default 3), median and
      maximum of each as a share of one core.
  capture_pipewire_bench.py ENGINE AUDIO_SERVER ready [STREAMS] [RUNS]
      Time from starting capture-system to its readiness line on a graph
      with STREAMS playing streams (default 20, half pw-play, half paplay),
      RUNS starts (default 10): median and maximum.

Every run starts its own private graph (tests/support/private_pipewire.py)
and audio server, and stops them afterwards. CPU is a process's user+system
time over the capture, from /proc, as a share of one core.
"""
import math
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

from support.audio_server import AudioServer
from support.private_pipewire import PrivatePipeWire

RATE = 48000


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def write_tone(path, frequency, seconds):
    one = [int(0.25 * 32767 * math.sin(2 * math.pi * frequency * i / RATE)) for i in range(RATE)]
    second = b"".join(struct.pack("<hh", v, v) for v in one)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        for _ in range(seconds):
            w.writeframes(second)


class Setup:
    """A private graph at quantum 1024, an audio server on it, players."""

    def __init__(self, server):
        self.pw = PrivatePipeWire(quantum=1024)
        self.pw.start()
        self.procs = []
        quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        self.audio = AudioServer(server, pipewire=True, env=self.pw.env, ready="socket", socket_name="audio/sock",
                                 log=quiet, prefix="bench-pw-capture-")
        try:
            self.audio.start()
        except RuntimeError:
            self.pw.stop()
            raise
        self.socket, self.env, self.server = self.audio.socket, self.audio.env, self.audio.proc

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                             stdout=kw.pop("stdout", subprocess.DEVNULL), stderr=kw.pop("stderr", subprocess.DEVNULL))
        self.procs.append(p)
        return p

    def streams(self):
        out = self.pw.run(["pw-dump"], timeout=10).stdout
        return out.count('"media.class": "Stream/Output/Audio"')

    def play(self, tones, count):
        for i in range(count):
            self.spawn(["pw-play" if i % 2 == 0 else "paplay", tones[i % 2]])
        deadline = time.monotonic() + 20
        while self.streams() < count:
            if time.monotonic() > deadline:
                raise RuntimeError("players did not start")
            time.sleep(0.1)
        time.sleep(0.5)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait()
        self.audio.close()
        self.pw.stop()


def capture(engine, setup):
    p = setup.spawn([engine, "capture-system"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    threading.Thread(target=lambda: [None for _ in iter(lambda: p.stdout.read(65536), b"")], daemon=True).start()
    return p


def run_cpu(engine, server, seconds, runs):
    figures = {"engine": [], "audio-server": [], "pipewire": []}
    with tempfile.TemporaryDirectory(prefix="pw-capture-bench-") as folder:
        os.chmod(folder, 0o700)
        tones = []
        for f in (440, 1000):
            tones.append(os.path.join(folder, "%d.wav" % f))
            write_tone(tones[-1], f, int(seconds) + 20)
        for _ in range(runs):
            setup = Setup(server)
            try:
                setup.play(tones, 2)
                p = capture(engine, setup)
                line = p.stderr.readline().decode().strip()
                if not line.startswith("READY"):
                    raise RuntimeError("no readiness line: " + line)
                pids = {"engine": p.pid, "audio-server": setup.server.pid, "pipewire": setup.pw.pid_of("pipewire")}
                before = {k: cpu_seconds(v) for k, v in pids.items()}
                start = time.monotonic()
                time.sleep(seconds)
                elapsed = time.monotonic() - start
                for k, v in pids.items():
                    figures[k].append(100.0 * (cpu_seconds(v) - before[k]) / elapsed)
            finally:
                setup.close()
    print("CPU while capturing two playing streams for %g s, quantum 1024, %d runs (%% of one core):" % (seconds, runs))
    for k, v in figures.items():
        print("  %-13s median %.2f %%  max %.2f %%  runs %s" % (k, statistics.median(v), max(v),
                                                           " ".join("%.2f" % x for x in v)))


def run_ready(engine, server, streams, runs):
    times = []
    with tempfile.TemporaryDirectory(prefix="pw-capture-bench-") as folder:
        os.chmod(folder, 0o700)
        tones = []
        for f in (440, 1000):
            tones.append(os.path.join(folder, "%d.wav" % f))
            write_tone(tones[-1], f, 60 + runs * 2)
        setup = Setup(server)
        try:
            setup.play(tones, streams)
            for _ in range(runs):
                start = time.monotonic()
                p = capture(engine, setup)
                line = p.stderr.readline().decode().strip()
                times.append(1000.0 * (time.monotonic() - start))
                if not line.startswith("READY"):
                    raise RuntimeError("no readiness line: " + line)
                p.terminate()
                p.wait(timeout=10)
                time.sleep(0.5)
        finally:
            setup.close()
    print("capture-system start to readiness line, %d playing streams, %d starts:" % (streams, runs))
    print("  median %.1f ms  max %.1f ms  all %s" % (statistics.median(times), max(times),
                                                 " ".join("%.1f" % t for t in times)))


def main():
    engine, server, what = sys.argv[1:4]
    rest = [float(a) for a in sys.argv[4:]]
    if what == "cpu":
        run_cpu(engine, server, rest[0] if rest else 20.0, int(rest[1]) if len(rest) > 1 else 3)
    elif what == "ready":
        run_ready(engine, server, int(rest[0]) if rest else 20, int(rest[1]) if len(rest) > 1 else 10)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
