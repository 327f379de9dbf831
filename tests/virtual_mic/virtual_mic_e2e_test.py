#!/usr/bin/env python3
"""The virtual microphone end to end: what "play-mic" plays into the device
is what "capture-device" records from it, through a private audio server that
hosts the plug-in bundle.

Usage: virtual_mic_e2e_test.py AUDIO_SERVER ENGINE CONTROL PLUGINS_DIR
"""
import functools
import json
import subprocess
import sys
import time
import unittest

import vmic_harness as vm

TOOLS = vm.Tools(*sys.argv[1:5]) if len(sys.argv) >= 5 else None
# play-mic stops at once when its input ends, so the end of what it was given
# must have left it first: the writer's lead (120 ms), the queue's primed
# silence and buffers (60 ms) and room for a late cycle or a resampler.
DRAIN_SECONDS = 0.4


def retried_after_a_glitch(test):
    """Runs a test again, once, when the played stream came back with a
    discontinuity. A machine that loses its processors for a couple of device
    cycles (a loaded virtual machine) makes any real-time stream skip once;
    a fault of ours does it every time, and fails the second run too. Every
    other failure fails at once."""
    @functools.wraps(test)
    def run(self):
        try:
            return test(self)
        except AssertionError as e:
            if "aligned correlation" not in str(e):
                raise
            sys.stderr.write("%s: a glitch (%s); once more\n" % (test.__name__, e))
        return test(self)
    return run


def loop(server, rate, play_channels=1, capture_channels=1, seconds=1.0, tail=0.4):
    """Plays a second of noise into the device while capturing from it;
    returns (played mono samples, captured first-channel samples)."""
    played = vm.noise(int(rate * seconds), play_channels)
    with vm.Capture(server, rate, capture_channels) as capture:
        if not capture.ready():
            raise AssertionError("capture-device not ready:\n" + capture.stderr.text() + server.log())
        with vm.PlayMic(server, rate, play_channels) as play:
            if not play.ready():
                raise AssertionError("play-mic not ready:\n" + play.stderr.text() + server.log())
            play.play_paced(played)
            time.sleep(DRAIN_SECONDS)
            if play.finish() != 0:
                raise AssertionError("play-mic did not end with 0:\n" + play.stderr.text())
        end = time.monotonic() + tail
        while time.monotonic() < end:
            time.sleep(0.02)
        captured = capture.samples()
    return vm.channel(played, play_channels), vm.channel(captured, capture_channels)


class VirtualMicEndToEnd(unittest.TestCase):
    def assertLoopsBack(self, played, captured, expected_gain=1.0):
        offset, r = vm.align(captured, played)
        self.assertIsNotNone(offset, "nothing came back")
        length = min(len(played), len(captured) - offset)
        self.assertGreater(length, len(played) * 0.95, "the capture ends before the played stream does")
        r = vm.correlation(captured, played, offset, length)
        self.assertGreaterEqual(r, 0.99, "aligned correlation at offset %d" % offset)
        self.assertAlmostEqual(vm.gain(captured, played, offset, length), expected_gain, delta=0.02)
        return offset

    def test_engine_lists_the_virtual_microphone(self):
        with vm.AudioServer(TOOLS) as server:
            r = subprocess.run([TOOLS.engine, "list-devices"], env=server.env, capture_output=True, text=True,
                               timeout=10)
            self.assertEqual(r.returncode, 0, r.stderr)
            devices = {d["uid"]: d for d in json.loads(r.stdout)}
            mic = devices[vm.UID]
            self.assertEqual(mic["name"], "Ombrel - 虚拟麦克风")
            self.assertEqual((mic["inputChannels"], mic["outputChannels"], mic["sampleRate"]), (2, 2, 48000))

    @retried_after_a_glitch
    def test_played_stream_comes_back_at_48000(self):
        with vm.AudioServer(TOOLS) as server:
            played, captured = loop(server, 48000)
            self.assertLoopsBack(played, captured)

    @retried_after_a_glitch
    def test_played_stream_comes_back_at_44100(self):
        with vm.AudioServer(TOOLS) as server:
            server.control("rate", 44100)
            self.assertIn("rate=44100", server.control("show"))
            played, captured = loop(server, 44100, play_channels=2, capture_channels=2)
            self.assertLoopsBack(played, captured)

    @retried_after_a_glitch
    def test_every_recording_application_hears_it(self):
        played = vm.noise(48000, 1, seed=5)
        with vm.AudioServer(TOOLS) as server:
            with vm.Capture(server, 48000, 1) as mono, vm.Capture(server, 48000, 2) as stereo:
                self.assertTrue(mono.ready() and stereo.ready(), mono.stderr.text() + stereo.stderr.text())
                with vm.PlayMic(server, 48000, 1) as play:
                    self.assertTrue(play.ready(), play.stderr.text())
                    play.play_paced(played)
                    time.sleep(DRAIN_SECONDS)
                    self.assertEqual(play.finish(), 0, play.stderr.text())
                time.sleep(0.4)
                heard = [mono.samples(), vm.channel(stereo.samples(), 2, 0), vm.channel(stereo.samples(), 2, 1)]
        for captured in heard:
            self.assertLoopsBack(played, captured)

    @retried_after_a_glitch
    def test_volume_scales_and_mute_silences(self):
        with vm.AudioServer(TOOLS) as server:
            server.control("volume", 0.5)
            played, captured = loop(server, 48000)
            self.assertLoopsBack(played, captured, expected_gain=0.5)

            server.control("volume", 1.0)
            server.control("mute", 1)
            played, captured = loop(server, 48000)
            self.assertGreater(len(captured), 48000)
            self.assertEqual(vm.first_nonzero(captured), -1, "muted capture carried sound")

    @retried_after_a_glitch
    def test_rate_change_while_streaming(self):
        # The host stops the running device, lets the driver switch to 44100
        # and starts it again; the clients' queues convert on their side.
        with vm.AudioServer(TOOLS) as server:
            with vm.Capture(server, 48000, 1) as capture, vm.PlayMic(server, 48000, 1) as play:
                self.assertTrue(capture.ready(), capture.stderr.text())
                self.assertTrue(play.ready(), play.stderr.text())
                time.sleep(0.3)
                server.control("rate", 44100)
                self.assertIn("rate=44100", server.control("show"))
                time.sleep(0.3)
                mark = len(capture.samples())
                # Band-limited: both queues now resample (48000 <-> 44100), which
                # leaves a fraction of a sample of delay that an integer
                # alignment of white noise would not pass at 0.99.
                played = vm.smooth_noise(48000, 1, width=64)
                play.play_paced(played)
                time.sleep(DRAIN_SECONDS)
                self.assertEqual(play.finish(), 0, play.stderr.text())
                time.sleep(0.4)
                captured = capture.samples()[mark:]
            self.assertLoopsBack(played, captured)

    @retried_after_a_glitch
    def test_ring_is_silent_after_every_client_stopped(self):
        with vm.AudioServer(TOOLS) as server:
            played, captured = loop(server, 48000)
            self.assertLoopsBack(played, captured)
            # Everybody has gone: the device is idle and its ring cleared, so a
            # new recording hears nothing of what was played before.
            with vm.Capture(server, 48000, 1) as capture:
                self.assertTrue(capture.ready(), capture.stderr.text())
                end = time.monotonic() + 0.5
                while time.monotonic() < end:
                    time.sleep(0.02)
                again = capture.samples()
            self.assertGreater(len(again), 4800)
            self.assertEqual(vm.first_nonzero(again), -1)


if __name__ == "__main__":
    if TOOLS is None:
        sys.exit("usage: virtual_mic_e2e_test.py AUDIO_SERVER ENGINE CONTROL PLUGINS_DIR")
    unittest.main(argv=[sys.argv[0]], verbosity=2)
