"""A well-behaved play-mic -> capture-device pair on the virtual microphone
while a misbehaving client (tests/audio_server/wire_hammer.py) hammers the
same private audio server. Shared by the end-to-end test and the benchmark.

The pair plays a sample-exact ramp (frame i holds (i mod 65536) - 32768 in
both channels), written into play-mic by a feeder process of its own (this
file run as a script, at real-time priority when granted), and captures into
a file, so nothing of the hammer's or of this script's sits in the audio
path; afterwards every captured frame must follow the one before it.
"""
import array
import os
import signal
import subprocess
import sys
import time

import vmic_harness as vm
from support.processes import Lines, close_pipes

RATE = 48000
CHANNELS = 2
HAMMER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "audio_server", "wire_hammer.py")


def ramp(frames):
    one = array.array("h", ((i & 0xFFFF) - 32768 for i in range(65536)))
    out = array.array("h")
    whole, rest = divmod(frames, 65536)
    for _ in range(whole):
        out.extend(one)
    out.extend(one[:rest])
    stereo = array.array("h", bytes(4 * frames))
    stereo[0::2] = out
    stereo[1::2] = out
    return stereo


def discontinuities(captured):
    """Frames of the played span (first to last non-silent frame) whose
    position does not follow the previous frame's, and frames whose two
    channels differ. None when nothing came back."""
    left, right = captured[0::2], captured[1::2]
    first = next((k for k, v in enumerate(left) if v != 0), None)
    if first is None:
        return None
    last = next(k for k in range(len(left) - 1, -1, -1) if left[k] != 0)
    jumps = mismatches = 0
    previous = None
    for k in range(first, last + 1):
        lag = (k - (left[k] + 32768)) & 0xFFFF
        if previous is not None and lag != previous:
            jumps += 1
        previous = lag
        if left[k] != right[k]:
            mismatches += 1
    return {"frames": last - first + 1, "discontinuities": jumps, "channel_mismatches": mismatches}


def favoured():
    """The pair's processes run ahead of ordinary ones, as a desktop gives an
    audio application's threads: the test is about the server keeping them
    fed, not about the scheduler sharing two cores with the hammer."""
    try:
        os.nice(-10)
    except OSError:
        pass


def run(tools, seconds, hammer_args=(), during=None):
    """Plays `seconds` of ramp through the virtual microphone while the
    hammer runs; `during(server)` runs meanwhile (e.g. timing requests).
    Returns the discontinuity figures, the hammer's summary line and what
    `during` returned."""
    with vm.AudioServer(tools) as server:
        work = server.dir
        ramp_path = os.path.join(work, "ramp.raw")
        capture_path = os.path.join(work, "captured.raw")
        with open(ramp_path, "wb") as f:
            f.write(ramp(int(RATE * seconds)).tobytes())
        with open(capture_path, "wb") as out:
            capture = subprocess.Popen(
                [tools.engine, "capture-device", "--device-uid", vm.UID, "--rate", str(RATE), "--channels",
                 str(CHANNELS)], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE, env=server.env,
                preexec_fn=favoured)
        capture_log = Lines(capture.stderr)
        hammer = play = feeder = None
        try:
            if not capture_log.wait_line("READY capture-device", 10.0):
                raise RuntimeError("capture-device not ready:\n" + capture_log.text() + server.log())
            hammer = subprocess.Popen(
                [sys.executable, HAMMER, "--socket", server.socket, "--seconds", str(seconds + 2.0)] + list(hammer_args),
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=server.env)
            time.sleep(1.0)  # the hammer is in full swing before the pair starts
            # play-mic ends as soon as its input does: a feeder process of its
            # own writes the ramp at real-time pace, 150 ms ahead.
            feeder_read, feeder_write = os.pipe()
            feeder = subprocess.Popen([sys.executable, os.path.abspath(__file__), ramp_path], stdout=feeder_write)
            os.close(feeder_write)
            play = subprocess.Popen(
                [tools.engine, "play-mic", "--device-uid", vm.UID, "--rate", str(RATE), "--channels",
                 str(CHANNELS)], stdin=feeder_read, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=server.env,
                preexec_fn=favoured)
            os.close(feeder_read)
            play_log = Lines(play.stderr)
            extra = during(server) if during else None
            if feeder.wait(timeout=seconds + 30) != 0:
                raise RuntimeError("the feeder failed")
            if play.wait(timeout=30) != 0:
                raise RuntimeError("play-mic did not end with 0:\n" + play_log.text())
            time.sleep(0.3)  # the last cycles reach the capture
            summary = hammer.communicate(timeout=30)[0].decode(errors="replace").strip()
            if hammer.returncode != 0:
                raise RuntimeError("hammer failed:\n" + summary)
        finally:
            for proc in (feeder, play, hammer, capture):
                if proc is not None and proc.poll() is None:
                    proc.send_signal(signal.SIGTERM)
                    try:
                        proc.wait(timeout=5)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        proc.wait()
            capture_log.thread.join(timeout=5)
            close_pipes(capture)
        if server.proc.poll() is not None:
            raise RuntimeError("audio-server ended during the run:\n" + server.log())
        with open(capture_path, "rb") as f:
            data = f.read()
        captured = array.array("h", data[: len(data) // 4 * 4])
    return discontinuities(captured), summary, extra


def feed(path, lead_seconds=0.15, chunk_seconds=0.01):
    """Writes the file to standard output at real-time pace, lead_seconds
    ahead, then holds the pipe open while the lead plays out."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    except (OSError, AttributeError):
        pass
    frame_bytes = 2 * CHANNELS
    with open(path, "rb") as f:
        data = f.read()
    out = sys.stdout.buffer
    chunk = int(RATE * chunk_seconds) * frame_bytes
    lead = int(RATE * lead_seconds) * frame_bytes
    out.write(data[:lead])
    out.flush()
    start = time.monotonic()
    pos = lead
    while pos < len(data):
        delay = start + (pos - lead) / frame_bytes / RATE - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        out.write(data[pos:pos + chunk])
        out.flush()
        pos += chunk
    time.sleep(lead_seconds + 0.1)


if __name__ == "__main__":
    feed(sys.argv[1])
