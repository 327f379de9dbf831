#!/usr/bin/env python3
"""capture-system end to end against a private audio server.

Usage: capture_system_end_to_end_test.py ENGINE AUDIO_SERVER AUDIO_CTL TONE_PLAYER

Every case starts its own audio-server on a socket in a fresh temporary
directory (world: two simulated outputs, "Speakers" the default), tone-player
processes as other clients playing sines into the default output, and the
engine's "capture-system"; audio-ctl inspects taps and aggregates and changes
the set-up. Everything is stopped in clean-ups, also when a case fails, and
every wait has a deadline.
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

from capture_harness import DEADLINE, left_channel, tone_level
from support.audio_server import AudioServer
from support.processes import Lines, spawn

ENGINE = SERVER = CTL = PLAYER = None


class Stack:
    """One private audio server and the processes of a case."""

    def __init__(self, test, world, closed_streams=False):
        """closed_streams: the server starts with standard input and error closed."""
        self.test = test
        self.dir = tempfile.TemporaryDirectory(prefix="capture-e2e-")
        test.addCleanup(self.dir.cleanup)
        # Ready once its socket exists: --ready-fd would hand it one more
        # descriptor than the closed-streams case means to give it.
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        audio = AudioServer(SERVER, world=world, test_controls=True, ready="socket", ready_seconds=DEADLINE,
                            socket_name="audio/sock", prefix="capture-e2e-server-", log=quiet,
                            wrapper=["sh", "-c", 'exec "$0" "$@" <&- 2>&-'] if closed_streams else ())
        test.addCleanup(audio.close)
        audio.start()
        self.socket, self.env, self.server = audio.socket, audio.env, audio.proc

    def spawn(self, argv, **kwargs):
        return spawn(self.test, argv, self.env, signal.SIGKILL, **kwargs)

    def ctl(self, *args, check=True):
        result = subprocess.run([CTL, "--socket", self.socket, *args], capture_output=True, text=True,
                                timeout=DEADLINE)
        if check and result.returncode != 0:
            raise AssertionError("audio-ctl %s: %s" % (" ".join(args), result.stderr))
        return result.stdout

    def capture_objects(self):
        return [line for line in self.ctl("taps").splitlines() if line.strip()]

    def play(self, frequency):
        proc = self.spawn([PLAYER, str(frequency)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = Lines(proc.stdout).next(DEADLINE)
        if not line or not line.startswith("PLAYING"):
            raise AssertionError("tone-player did not start")
        return proc

    def capture(self, *args, drain=True):
        proc = self.spawn([ENGINE, "capture-system", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return Capture(proc, drain)


class Capture:
    def __init__(self, proc, drain=True):
        self.proc = proc
        self.stderr = Lines(proc.stderr)
        self.pcm = bytearray()
        self.lock = threading.Lock()
        if drain:
            threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        while chunk := self.proc.stdout.read1(65536):
            with self.lock:
                self.pcm += chunk

    def ready(self):
        line = self.stderr.next(DEADLINE)
        if not line or not line.startswith("READY capture-system "):
            raise AssertionError("no readiness line: %r" % line)
        return line

    def collect(self, seconds):
        """PCM received during the next `seconds`."""
        with self.lock:
            start = len(self.pcm)
        time.sleep(seconds)
        with self.lock:
            return bytes(self.pcm[start:])

    def end(self, signum=signal.SIGTERM):
        self.proc.send_signal(signum)
        return self.finish()

    def finish(self):
        code = self.proc.wait(timeout=DEADLINE)
        return code, self.stderr.rest(DEADLINE)


def world(rate=48000, record=None):
    speakers = {"name": "Speakers", "uid": "Speakers", "output": [2], "sampleRate": rate,
                "availableRates": [44100, 48000]}
    if record:
        speakers["record"] = record
    return {"devices": [speakers, {"name": "Headphones", "uid": "Headphones", "output": [2], "sampleRate": 48000}],
            "defaultOutput": "Speakers"}


class CaptureSystemEndToEnd(unittest.TestCase):
    def test_captures_other_processes_but_not_excluded_ones(self):
        stack = Stack(self, world())
        stack.play(440)
        other = stack.play(660)
        for args, expect660 in (((), True), (("--exclude-pid", str(other.pid)), False)):
            with self.subTest(args=args):
                c = stack.capture(*args)
                self.assertEqual(c.ready(), "READY capture-system rate=48000 ch=2 srcCh=2 muteLocal=0")
                left = left_channel(c.collect(0.8), frames=19200)
                self.assertAlmostEqual(tone_level(left, 440, 48000), 0.25, delta=0.03)
                self.assertAlmostEqual(tone_level(left, 660, 48000), 0.25 if expect660 else 0.0, delta=0.03)
                # The tap leaves out the engine's own process object (and the excluded player's).
                objects = dict(line.split()[:2] for line in stack.ctl("processes").splitlines() if line.strip())
                expected = [objects[str(c.proc.pid)]] + ([objects[str(other.pid)]] if args else [])
                tap = next(l for l in stack.capture_objects() if l.startswith("tap "))
                self.assertIn(" mute=0 private=1 exclusive=1 processes=%s " % ",".join(expected), tap)
                self.assertEqual(c.end(), (0, []))
                self.assertEqual(stack.capture_objects(), [])

    def test_private_aggregate_is_shown_to_no_other_process(self):
        stack = Stack(self, world())
        c = stack.capture()
        c.ready()
        aggregate = next(l for l in stack.capture_objects() if l.startswith("aggregate "))
        uid = aggregate.split(" uid=")[1].split()[0]
        self.assertTrue(uid.startswith("com.orvaneworks.tap."))
        listed = subprocess.run([PLAYER, "--list-devices"], env=stack.env, capture_output=True, text=True,
                                timeout=DEADLINE)
        self.assertEqual(listed.returncode, 0)
        self.assertEqual(listed.stdout.split(), ["Speakers", "Headphones"])
        self.assertEqual(c.end(), (0, []))

    def test_mute_local_keeps_tapped_audio_off_the_hardware(self):
        stack = Stack(self, world())
        stack.play(440)
        for args, muted in (((), False), (("--mute-local",), True)):
            with self.subTest(args=args):
                recording = os.path.join(stack.dir.name, "hw-%d.wav" % muted)
                c = stack.capture(*args)
                self.assertTrue(c.ready().endswith("muteLocal=%d" % muted))
                self.assertIn(" mute=%d " % (2 if muted else 0), stack.capture_objects()[0])
                time.sleep(0.2)
                stack.ctl("record", "Speakers", recording)
                captured = left_channel(c.collect(0.6), frames=14400)
                stack.ctl("stop-recording", "Speakers")
                self.assertAlmostEqual(tone_level(captured, 440, 48000), 0.25, delta=0.03)
                with wave.open(recording) as w:
                    frames = w.readframes(w.getnframes())
                    hardware = left_channel(frames, w.getnchannels(), frames=14400)
                    self.assertEqual(w.getsampwidth(), 2)
                self.assertGreater(len(hardware), 4800)
                if muted:
                    self.assertEqual(max(abs(v) for v in hardware), 0)
                else:
                    self.assertAlmostEqual(tone_level(hardware, 440, 48000), 0.25, delta=0.03)
                self.assertEqual(c.end(), (0, []))

    def test_tap_rate_follows_the_clock_device(self):
        stack = Stack(self, world(rate=44100))
        stack.play(441)
        c = stack.capture("--rate", "48000")
        self.assertEqual(c.ready(), "READY capture-system rate=44100 ch=2 srcCh=2 muteLocal=0")
        left = left_channel(c.collect(0.8), frames=17640)
        self.assertAlmostEqual(tone_level(left, 441, 44100), 0.25, delta=0.03)
        self.assertIn(" rate=44100 clock=Speakers ", stack.capture_objects()[1])

    def test_ends_cleanly_on_signals_reader_gone_and_crash(self):
        stack = Stack(self, world())
        for how in ("SIGINT", "SIGTERM", "reader gone", "killed"):
            with self.subTest(how=how):
                c = stack.capture(drain=how != "reader gone")
                c.ready()
                self.assertEqual(len(stack.capture_objects()), 2)
                if how == "reader gone":
                    c.proc.stdout.read(4)
                    c.proc.stdout.close()
                    self.assertEqual(c.finish(), (0, []))
                elif how == "killed":
                    c.proc.kill()
                    c.finish()
                else:
                    self.assertEqual(c.end(getattr(signal, how)), (0, []))
                deadline = time.monotonic() + DEADLINE
                while stack.capture_objects() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(stack.capture_objects(), [])

    def test_restart_needed_when_the_set_up_changes(self):
        stack = Stack(self, world())
        cases = [
            ("default-output-changed", lambda: stack.ctl("set-default-output", "Headphones"),
             lambda: stack.ctl("set-default-output", "Speakers")),
            ("sample-rate-changed", lambda: stack.ctl("set-rate", aggregate_uid(), "44100"), lambda: None),
            # The aggregate runs at its clock device's rate: a new rate there is a new rate of the tap.
            ("sample-rate-changed", lambda: stack.ctl("set-rate", "Speakers", "44100"),
             lambda: stack.ctl("set-rate", "Speakers", "48000")),
        ]

        def aggregate_uid():
            line = next(l for l in stack.capture_objects() if l.startswith("aggregate "))
            return line.split(" uid=")[1].split()[0]

        for i, (reason, change, restore) in enumerate(cases):
            with self.subTest(case=i, reason=reason):
                c = stack.capture()
                c.ready()
                change()
                self.assertEqual(c.finish(), (3, ["RESTART_NEEDED " + reason]))
                self.assertEqual(stack.capture_objects(), [])
                restore()

    def test_restart_needed_when_the_audio_server_goes(self):
        # Its tap and aggregate went with the server: only a new set-up, once a
        # server is back, brings audio again, so the caller is asked for one.
        for drain in (True, False):
            with self.subTest(reading=drain):
                stack = Stack(self, world())
                stack.play(440)
                c = stack.capture(drain=drain)
                c.ready()
                stack.server.kill()
                stack.server.wait()
                self.assertEqual(c.finish(), (3, ["RESTART_NEEDED audio-server-lost"]))

    def test_ends_promptly_while_the_audio_server_is_stopped(self):
        # A stopped server answers none of the teardown's requests (each would
        # wait out the client's reply limit): the capture ends anyway, says
        # its teardown was cut short, and the server, once it runs again,
        # drops the tap and aggregate with the connection that went.
        for how in ("SIGTERM", "reader gone"):
            with self.subTest(how=how):
                stack = Stack(self, world())
                c = stack.capture(drain=how == "SIGTERM")
                c.ready()
                os.kill(stack.server.pid, signal.SIGSTOP)
                self.addCleanup(os.kill, stack.server.pid, signal.SIGCONT)
                if how == "SIGTERM":
                    c.proc.send_signal(signal.SIGTERM)
                else:
                    c.proc.stdout.close()
                code = c.proc.wait(timeout=3)
                self.assertEqual((code, c.stderr.rest()), (0, [
                    "capture-system: ending without teardown (the audio server did not answer within 800 ms)"]))
                os.kill(stack.server.pid, signal.SIGCONT)
                deadline = time.monotonic() + DEADLINE
                while stack.capture_objects() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(stack.capture_objects(), [])

    def test_descriptors_stay_off_closed_standard_streams(self):
        # A server and a client started with standard input and error closed:
        # no connection, event channel or shared ring may become one of them.
        stack = Stack(self, world(), closed_streams=True)
        proc = stack.spawn(["sh", "-c", 'exec "$0" 440 <&- 2>&-', PLAYER], stdout=subprocess.PIPE)
        line = Lines(proc.stdout).next(DEADLINE)
        self.assertTrue(line and line.startswith("PLAYING"), line)
        # A new descriptor takes the lowest free number for an instant before it
        # is moved above the standard streams; one that stays is the fault.
        for who, pid in (("client", proc.pid), ("server", stack.server.pid)):
            for fd in (0, 2):
                with self.subTest(who=who, fd=fd):
                    deadline = time.monotonic() + 1
                    while True:
                        try:
                            target = os.readlink("/proc/%d/fd/%d" % (pid, fd))
                        except FileNotFoundError:
                            target = "closed"
                        if target == "closed" or time.monotonic() > deadline:
                            break
                        time.sleep(0.05)
                    self.assertEqual(target, "closed")

    def test_set_up_failures(self):
        stack = Stack(self, world())
        cases = [
            ("tap:-50", "AudioHardwareCreateProcessTap failed: -50"),
            ("aggregate:1852797029", "AudioHardwareCreateAggregateDevice failed: 1852797029"),
            ("ioproc:560227702", "AudioDeviceCreateIOProcIDWithBlock failed: 560227702"),
            ("start:2003329396", "AudioDeviceStart (system tap) failed: 2003329396"),
        ]
        for fail, line in cases:
            with self.subTest(fail=fail):
                stack.ctl("capture-config", "fail=" + fail)
                c = stack.capture()
                self.assertEqual(c.finish(), (2, [line]))
                self.assertEqual(stack.capture_objects(), [])
                stack.ctl("capture-config", "fail=")

    def test_source_formats(self):
        stack = Stack(self, world())
        stack.play(440)
        for fmt, channels, audible in (("planar", "2", True), ("int16", "1", True), ("int24", "2", False)):
            with self.subTest(format=fmt):
                stack.ctl("capture-config", "format=" + fmt)
                c = stack.capture("--channels", channels)
                self.assertIn(" ch=%s srcCh=2 " % channels, c.ready())
                pcm = c.collect(0.6)
                if audible:
                    left = left_channel(pcm, int(channels), frames=14400)
                    self.assertAlmostEqual(tone_level(left, 440, 48000), 0.25, delta=0.03)
                else:
                    self.assertEqual(pcm, b"")
                    self.assertIsNone(c.proc.poll())
                self.assertEqual(c.end(), (0, []))


if __name__ == "__main__":
    ENGINE, SERVER, CTL, PLAYER = (os.path.abspath(p) for p in sys.argv[1:5])
    del sys.argv[1:5]
    unittest.main(verbosity=2)
