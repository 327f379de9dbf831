#!/usr/bin/env python3
"""Figures for the virtual microphone end to end, through a private audio
server hosting the plug-in, the engine's play-mic and capture-device.

  latency  play-mic standard input -> capture-device standard output: a
           10 ms burst is written into a silent play-mic at T0; T1 is when
           the first sample of it arrives on capture-device's standard output.
  loop     SECONDS of a sample-exact ramp at 48 kHz, stereo, played at real
           time pace while capturing: discontinuities (frames whose position
           does not follow the previous one) and drift (how far the captured
           timeline moved against the played one from start to end, frames).

Usage: PYTHONPATH=tests:tests/virtual_mic virtual_mic_loop.py AUDIO_SERVER ENGINE CONTROL PLUGINS_DIR [latency|loop] [SECONDS]
"""
import array
import statistics
import sys
import time

import vmic_harness as vm

RATE = 48000


def measure_latency(tools, trials=15):
    burst = vm.noise(RATE // 100, 1, amplitude=0.5, seed=7)
    # No zero samples at the burst's start: its first frame marks its arrival.
    burst[0] = 12000
    results = []
    with vm.AudioServer(tools) as server:
        with vm.Capture(server, RATE, 1) as capture, vm.PlayMic(server, RATE, 1) as play:
            if not capture.ready() or not play.ready():
                raise SystemExit("engine not ready:\n" + capture.stderr.text() + play.stderr.text())
            time.sleep(0.5)
            for _ in range(trials):
                with capture.lock:
                    seen = len(capture.chunks)
                t0 = time.monotonic()
                play.write(burst.tobytes())
                t1 = None
                deadline = t0 + 2.0
                while t1 is None and time.monotonic() < deadline:
                    time.sleep(0.0005)
                    with capture.lock:
                        fresh = capture.chunks[seen:]
                    for when, data in fresh:
                        samples = array.array("h", data[: len(data) // 2 * 2])
                        if any(abs(v) > 0 for v in samples):
                            t1 = when
                            break
                if t1 is not None:
                    results.append((t1 - t0) * 1000.0)
                time.sleep(0.3)  # let the burst pass before the next one
            play.finish()
    return results


def ramp(frames, channels):
    """Frame i holds (i mod 65536) - 32768 in every channel: the value is its position."""
    out = array.array("h", bytes(2 * frames * channels))
    for i in range(frames):
        v = (i & 0xFFFF) - 32768
        for c in range(channels):
            out[i * channels + c] = v
    return out


def measure_loop(tools, seconds):
    channels = 2
    played = ramp(int(RATE * seconds), channels)
    with vm.AudioServer(tools) as server:
        with vm.Capture(server, RATE, channels) as capture:
            if not capture.ready():
                raise SystemExit("capture-device not ready:\n" + capture.stderr.text())
            with vm.PlayMic(server, RATE, channels) as play:
                if not play.ready():
                    raise SystemExit("play-mic not ready:\n" + play.stderr.text())
                play.play_paced(played, lead_seconds=0.15)
                time.sleep(0.2)
                play.finish()
            time.sleep(0.3)
            captured = capture.samples()
    left = captured[0::channels]
    right = captured[1::channels]
    # The played span: from the first to the last frame that is not silence.
    first = next((k for k, v in enumerate(left) if v != 0), None)
    last = next((k for k in range(len(left) - 1, -1, -1) if left[k] != 0), None)
    if first is None:
        return None
    discontinuities = 0
    channel_mismatch = 0
    lags = []
    previous_lag = None
    for k in range(first, last + 1):
        position = left[k] + 32768
        lag = (k - position) & 0xFFFF
        if left[k] != right[k]:
            channel_mismatch += 1
        if previous_lag is not None and lag != previous_lag:
            discontinuities += 1
        previous_lag = lag
        if k == first or k == last:
            lags.append(lag)
    captured_frames = last - first + 1
    return {
        "played_frames": len(played) // channels,
        "captured_frames": captured_frames,
        "discontinuities": discontinuities,
        "drift_frames": ((lags[-1] - lags[0] + 32768) & 0xFFFF) - 32768,
        "channel_mismatches": channel_mismatch,
    }


def main():
    if len(sys.argv) < 5:
        raise SystemExit(__doc__)
    tools = vm.Tools(*sys.argv[1:5])
    what = sys.argv[5] if len(sys.argv) > 5 else "latency"
    if what == "latency":
        ms = measure_latency(tools)
        if not ms:
            raise SystemExit("no burst came back")
        print("latency play-mic stdin -> capture-device stdout over %d bursts: min %.1f ms, median %.1f ms, "
              "max %.1f ms" % (len(ms), min(ms), statistics.median(ms), max(ms)))
    else:
        seconds = float(sys.argv[6]) if len(sys.argv) > 6 else 60.0
        result = measure_loop(tools, seconds)
        if result is None:
            raise SystemExit("nothing came back")
        print("loop %.0f s at %d Hz: played %d frames, captured span %d frames, discontinuities %d, drift %d "
              "frames, channel mismatches %d" % (seconds, RATE, result["played_frames"], result["captured_frames"],
                                                 result["discontinuities"], result["drift_frames"],
                                                 result["channel_mismatches"]))


if __name__ == "__main__":
    main()
