#!/usr/bin/env python3
"""Streaming benchmarks against a private audio server (not run by ctest).

  streaming_bench.py ENGINE AUDIO_SERVER AUDIO_CTL cpu      [SECONDS]   engine and server CPU, paced 48 kHz
  streaming_bench.py ENGINE AUDIO_SERVER AUDIO_CTL latency  [CLICKS]    stdin click -> output recording
  streaming_bench.py ENGINE AUDIO_SERVER AUDIO_CTL sine     [SECONDS]   discontinuities of a paced sine

Run with the test-support package and the streaming tests' fixture on the
path: PYTHONPATH=tests:tests/streaming.

CPU is the process's user+system time over the run as a share of one core.
Latency: a paced writer keeps play-mic fed in real time with silence and
writes single clicks; a click's delay is the time at which the device plays
it (IO start + its position in the recording / rate) minus the time it was
written. The IO start is taken as the moment the readiness line arrives (the
queue starts the device just before writing it), so figures are slightly
low, by at most the time to deliver that line. The floor of the design is
the three 10 ms queue buffers that always stand between the engine and the
device: 30 ms.
"""
import math
import os
import statistics
import struct
import subprocess
import sys
import threading
import time

ENGINE, SERVER, CTL, WHAT = sys.argv[1:5]
ARG = float(sys.argv[5]) if len(sys.argv) > 5 else None
RATE = 48000
sys.argv = sys.argv[:1] + [ENGINE, SERVER, CTL]
import streaming_test as st  # noqa: E402  (reuses the private-server fixture)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def paced_writer(stream, seconds, make_chunk, chunk_frames, bytes_per_frame, start):
    """Writes chunk after chunk at the device rate; returns the times at which chunks were written."""
    times = []
    n = int(seconds * RATE / chunk_frames)
    for i in range(n):
        due = start + i * chunk_frames / RATE
        d = due - time.monotonic()
        if d > 0:
            time.sleep(d)
        stream.write(make_chunk(i))
        stream.flush()
        times.append(time.monotonic())
    return times


def bench_cpu(seconds):
    seconds = seconds or 20
    out = {"name": "Out", "uid": "out", "output": [2]}
    mic = {"name": "Mic", "uid": "mic", "input": [2], "signal": {"type": "sine", "frequency": 440}}
    s = st.AudioServer([out, mic])
    try:
        tone = [int(8000 * math.sin(2 * math.pi * 440 * i / RATE)) for i in range(480)]
        chunk = st.pcm(tone)
        server0 = cpu_seconds(s.proc.pid)
        play = st.Engine(s, "play-mic", "--device-uid", "out")
        cap = st.Engine(s, "capture-device", "--device-uid", "mic", stdout=subprocess.PIPE)
        play.ready.wait(10)
        cap.ready.wait(10)
        stop = threading.Event()

        def reader():
            while not stop.is_set():
                if not cap.proc.stdout.read(3840):
                    break
        threading.Thread(target=reader, daemon=True).start()
        t0 = time.monotonic()
        p0, c0 = cpu_seconds(play.proc.pid), cpu_seconds(cap.proc.pid)
        paced_writer(play.proc.stdin, seconds, lambda i: chunk, 480, 2, t0)
        wall = time.monotonic() - t0
        p1, c1, s1 = cpu_seconds(play.proc.pid), cpu_seconds(cap.proc.pid), cpu_seconds(s.proc.pid)
        stop.set()
        play.finish()
        cap.proc.kill()
        print(f"play-mic mono 48 kHz:       {100 * (p1 - p0) / wall:.2f} % of one core over {wall:.1f} s")
        print(f"capture-device stereo:      {100 * (c1 - c0) / wall:.2f} % of one core")
        print(f"audio-server (both streams): {100 * (s1 - server0) / wall:.2f} % of one core")
    finally:
        s.close()


def bench_latency(clicks):
    clicks = int(clicks or 40)
    s = st.AudioServer([{"name": "Out", "uid": "out", "output": [1]}], recording=["out"])
    try:
        e = st.Engine(s, "play-mic", "--device-uid", "out")
        e.ready.wait(10)
        io_start = time.monotonic()
        silence = bytes(96)  # 1 ms chunks
        click_every = 250  # chunks between clicks
        written = {}

        def chunk(i):
            if i % click_every == click_every // 2:
                written[i] = None
                return struct.pack("<h", 30000) + bytes(94)
            return silence
        start = time.monotonic()
        times = paced_writer(e.proc.stdin, clicks * click_every / 1000, chunk, 48, 2, start)
        time.sleep(0.3)
        e.finish()
        _, rec = s.recorded("out")
        positions = [i for i, v in enumerate(rec) if v == 30000]
        delays = []
        for (i, _), m in zip(sorted(written.items()), positions):
            played_at = io_start + m / RATE
            delays.append((played_at - times[i]) * 1000)
        floor = 30.0
        print(f"click latency over {len(delays)} clicks: median {statistics.median(delays):.1f} ms, "
              f"min {min(delays):.1f}, max {max(delays):.1f}; design floor {floor:.1f} ms "
              f"(3 x 10 ms queue buffers)")
    finally:
        s.close()


def bench_sine(seconds):
    seconds = seconds or 60
    s = st.AudioServer([{"name": "Out", "uid": "out", "output": [1]}], recording=["out"])
    try:
        e = st.Engine(s, "play-mic", "--device-uid", "out")
        e.ready.wait(10)
        freq, amp = 441.0, 16000

        def chunk(i):
            return st.pcm([int(amp * math.sin(2 * math.pi * freq * (i * 480 + k) / RATE)) for k in range(480)])
        paced_writer(e.proc.stdin, seconds, chunk, 480, 2, time.monotonic() - 0.1)
        time.sleep(0.2)
        e.finish()
        _, rec = s.recorded("out")
        span = st.nonzero_span(rec)
        # A sample that departs from its neighbours' continuation: |x[n] - 2cos(w)x[n-1] + x[n-2]| is
        # 0 for a pure sine (up to rounding); any jump, gap or repeat shows as a large residual.
        c = 2 * math.cos(2 * math.pi * freq / RATE)
        bad = [n for n in range(2, len(span)) if abs(span[n] - c * span[n - 1] + span[n - 2]) > 8]
        gaps = sum(1 for n in bad if span[n] == 0 and span[n - 1] == 0)
        print(f"sine {seconds:.0f} s through play-mic: {len(span) / RATE:.2f} s recorded, "
              f"{len(bad)} discontinuities" + (f" (first at {bad[0] / RATE:.3f} s, {gaps} inside silent gaps)" if bad else ""))
    finally:
        s.close()


{"cpu": bench_cpu, "latency": bench_latency, "sine": bench_sine}[WHAT](ARG)
