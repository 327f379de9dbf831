#!/usr/bin/env python3
"""capture-system as a process on the scripted audio platform.

Usage: capture_system_scripted_test.py PATH_TO_capture_system_scripted

Each case runs the command in a fresh temporary directory with the platform
scripted through FAKE_HAL_* variables (see FakeAudioHardware.cpp), reads its
standard error and output with deadlines, and inspects the log of platform
calls it made. The scripted IO delivers a constant frame: left 0.5, right
-0.25 (16-bit: 1000, -2000).
"""
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from support.processes import Lines

BIN = None
DEADLINE = 10.0
TEARDOWN = ["stop device=200", "destroy-ioproc device=200", "destroy-aggregate 200", "destroy-tap 100"]


def fields(line):
    """The key=value pairs of a platform log line; values may hold spaces."""
    return dict(re.findall(r"(\w+)=(.*?)(?= \w+=|$)", line))


class Capture:
    def __init__(self, args=(), env=None, read_stdout=True, redirect=None):
        """redirect: a shell redirection of standard output (">/dev/full",
        ">&-") in place of the pipe."""
        self.dir = tempfile.TemporaryDirectory(prefix="capture-system-")
        self.log_path = os.path.join(self.dir.name, "platform.log")
        full_env = dict(os.environ, FAKE_HAL_LOG=self.log_path)
        full_env.update(env or {})
        command = [BIN, "capture-system", *args]
        if redirect:
            command = ["sh", "-c", 'exec "$0" "$@" ' + redirect, *command]
            read_stdout = False
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)
        self.lines = Lines(self.proc.stderr)
        self.stdout = bytearray()
        self.stdout_lock = threading.Lock()
        if read_stdout:
            threading.Thread(target=self._read_stdout, daemon=True).start()

    def _read_stdout(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            with self.stdout_lock:
                self.stdout += chunk

    def line(self, timeout=DEADLINE):
        return self.lines.next(timeout)

    def remaining_lines(self):
        return self.lines.rest(DEADLINE)

    def wait_bytes(self, count):
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            with self.stdout_lock:
                if len(self.stdout) >= count:
                    return bytes(self.stdout)
            time.sleep(0.02)
        raise AssertionError("fewer than %d bytes on standard output" % count)

    def wait(self):
        return self.proc.wait(timeout=DEADLINE)

    def log(self):
        with open(self.log_path) as f:
            return f.read().splitlines()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.dir.cleanup()


class CaptureSystemTest(unittest.TestCase):
    def start(self, *args, **env):
        capture = Capture(args, env)
        self.addCleanup(capture.close)
        return capture

    def assertTornDown(self, capture):
        self.assertEqual(capture.log()[-4:], TEARDOWN)

    def test_streams_tap_then_ends_cleanly_on_each_signal(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                c = self.start()
                self.assertEqual(c.line(), "READY capture-system rate=48000 ch=2 srcCh=2 muteLocal=0")
                data = c.wait_bytes(9600)
                self.assertEqual(struct.unpack("<4h", data[:8]), (16383, -8191, 16383, -8191))
                c.proc.send_signal(signum)
                self.assertEqual(c.wait(), 0)
                self.assertEqual(c.remaining_lines(), [])
                self.assertTornDown(c)

    def test_describes_private_tap_and_aggregate(self):
        c = self.start()
        c.line()
        c.proc.terminate()
        c.wait()
        log = c.log()
        self.assertTrue(log[0].startswith("tap ") and log[1].startswith("aggregate "), log)
        tap, agg = fields(log[0]), fields(log[1])
        self.assertEqual(tap["name"], "Orvane Works System Tap")
        self.assertEqual((tap["mute"], tap["private"], tap["exclusive"], tap["mono"]), ("0", "1", "1", "0"))
        self.assertEqual(tap["processes"], str(100000 + c.proc.pid))
        self.assertEqual(agg["name"], "Orvane System Audio Tap")
        self.assertRegex(agg["uid"], r"^com\.orvaneworks\.tap\.[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
        self.assertNotEqual(agg["uid"], "com.orvaneworks.tap." + tap["uuid"])
        self.assertEqual((agg["private"], agg["stacked"], agg["tapautostart"]), ("1", "0", "1"))
        self.assertEqual(agg["taps"], tap["uuid"] + ":1")
        self.assertEqual(agg["clock"], "fake-speakers")
        self.assertEqual(agg["subdevices"], "-")
        self.assertEqual(log[2:6], ["ioproc device=200 queue=none", "start device=200 proc=ok",
                                    "listen object=1 selector=dOut queue=main",
                                    "listen object=200 selector=nsrt queue=main"])

    def test_mute_local_exclusion_and_tap_rate(self):
        other = subprocess.Popen(["sleep", "30"])
        self.addCleanup(lambda: (other.kill(), other.wait()))
        c = self.start("--rate", "48000", "--mute-local", "--exclude-pid", str(other.pid), FAKE_HAL_RATE="44100.7")
        self.assertEqual(c.line(), "READY capture-system rate=44100 ch=2 srcCh=2 muteLocal=1")
        tap = fields(c.log()[0])
        self.assertEqual(tap["mute"], "2")
        self.assertEqual(tap["processes"], "%d,%d" % (100000 + c.proc.pid, 100000 + other.pid))

    def test_exclude_pid_that_does_not_translate_excludes_only_the_engine(self):
        dead = subprocess.Popen(["true"])
        dead.wait()
        for value in ("0", "-5", str(dead.pid), "abc"):
            with self.subTest(exclude=value):
                c = self.start("--exclude-pid", value)
                c.line()
                self.assertEqual(fields(c.log()[0])["processes"], str(100000 + c.proc.pid))
                c.proc.terminate()
                self.assertEqual(c.wait(), 0)

    def test_reader_gone_ends_with_zero_and_no_line(self):
        c = Capture(read_stdout=False)
        self.addCleanup(c.close)
        self.assertTrue(c.line().startswith("READY "))
        c.proc.stdout.read(4)
        c.proc.stdout.close()
        self.assertEqual(c.wait(), 0)
        self.assertEqual(c.remaining_lines(), [])
        self.assertTornDown(c)

    def test_reader_gone_while_no_audio_flows(self):
        # Nothing reaches standard output, so no write can fail: the reader's
        # going is seen on standard output itself, muted machine or not.
        for what, env in (("24-bit integer", {"FAKE_HAL_FORMAT": "int24"}),
                          ("format unreadable", {"FAKE_HAL_FORMAT": "unreadable"})):
            with self.subTest(what):
                c = Capture(["--mute-local"], env, read_stdout=False)
                self.addCleanup(c.close)
                self.assertTrue(c.line().startswith("READY "))
                c.proc.stdout.close()
                self.assertEqual(c.wait(), 0)
                self.assertEqual(c.remaining_lines(), [])
                self.assertTornDown(c)

    def test_failed_writes_other_than_the_reader_going(self):
        cases = [("disk full", ">/dev/full", "stdout write failed: errno=28 No space left on device"),
                 ("standard output closed", ">&-", "stdout write failed: errno=9 Bad file descriptor")]
        for what, redirect, line in cases:
            with self.subTest(what):
                c = Capture(redirect=redirect)
                self.addCleanup(c.close)
                self.assertTrue(c.line().startswith("READY "))
                self.assertEqual(c.wait(), 74)
                self.assertEqual(c.remaining_lines(), [line])
                self.assertTornDown(c)

    def test_default_output_changed_during_set_up(self):
        c = self.start(FAKE_HAL_OUTPUT_MOVES="1")
        self.assertEqual(c.wait(), 3)
        self.assertEqual(c.remaining_lines(), ["RESTART_NEEDED default-output-changed"])
        self.assertTornDown(c)
        self.assertIn("listen object=1 selector=dOut queue=main", c.log())

    def test_restart_needed(self):
        for signum, line in ((signal.SIGUSR1, "RESTART_NEEDED default-output-changed"),
                             (signal.SIGUSR2, "RESTART_NEEDED sample-rate-changed")):
            with self.subTest(line=line):
                c = self.start()
                c.line()
                c.proc.send_signal(signum)
                self.assertEqual(c.wait(), 3)
                self.assertEqual(c.remaining_lines(), [line])
                self.assertTornDown(c)

    def test_set_up_failures_destroy_what_exists_and_exit_2(self):
        cases = [
            ("tap:-50", "AudioHardwareCreateProcessTap failed: -50", []),
            ("aggregate:1852797029", "AudioHardwareCreateAggregateDevice failed: 1852797029", ["destroy-tap 100"]),
            ("ioproc:560227702", "AudioDeviceCreateIOProcIDWithBlock failed: 560227702",
             ["destroy-aggregate 200", "destroy-tap 100"]),
            ("ioproc-null", "AudioDeviceCreateIOProcIDWithBlock failed: 0", ["destroy-aggregate 200", "destroy-tap 100"]),
            ("start:2003329396", "AudioDeviceStart (system tap) failed: 2003329396",
             ["destroy-ioproc device=200", "destroy-aggregate 200", "destroy-tap 100"]),
        ]
        for fail, line, destroyed in cases:
            with self.subTest(fail=fail):
                c = self.start(FAKE_HAL_FAIL=fail)
                self.assertEqual(c.wait(), 2)
                self.assertEqual(c.remaining_lines(), [line])
                log = c.log()
                self.assertEqual([l for l in log if l.startswith(("destroy", "stop"))], destroyed)
                self.assertFalse(any(l.startswith("listen") for l in log))
                self.assertEqual(c.stdout, b"")

    def test_source_formats(self):
        mix = int((0.5 + -0.25) * 0.5 * 32767)
        cases = [
            ("planar float", {"FAKE_HAL_FORMAT": "planar"}, [], "srcCh=2", (16383, -8191)),
            ("16-bit", {"FAKE_HAL_FORMAT": "int16"}, [], "srcCh=2", (1000, -2000)),
            ("16-bit to one channel", {"FAKE_HAL_FORMAT": "int16"}, ["--channels", "1"], "srcCh=2", (-500, -500)),
            ("float to one channel", {}, ["--channels", "1"], "srcCh=2", (mix, mix)),
            ("four-channel float", {"FAKE_HAL_CHANNELS": "4"}, [], "srcCh=4", (16383, -8191)),
            ("mono float", {"FAKE_HAL_CHANNELS": "1"}, [], "srcCh=1", (16383, 16383)),
        ]
        for what, env, args, src, first in cases:
            with self.subTest(what):
                c = self.start(*args, **env)
                ready = c.line()
                self.assertIn(" " + src + " ", ready)
                self.assertIn(" ch=%s " % ("1" if args else "2"), ready)
                self.assertEqual(struct.unpack("<2h", c.wait_bytes(4800)[:4]), first)
                c.proc.terminate()
                self.assertEqual(c.wait(), 0)

    def test_formats_without_audio_keep_running(self):
        cases = [
            ("24-bit integer", {"FAKE_HAL_FORMAT": "int24"}, "READY capture-system rate=48000 ch=2 srcCh=2 muteLocal=0"),
            ("format unreadable", {"FAKE_HAL_FORMAT": "unreadable"},
             "READY capture-system rate=22050 ch=2 srcCh=2 muteLocal=0"),
        ]
        for what, env, ready in cases:
            with self.subTest(what):
                c = self.start("--rate", "22050.9", **env)
                self.assertEqual(c.line(), ready)
                time.sleep(0.3)
                self.assertIsNone(c.proc.poll())
                c.proc.terminate()
                self.assertEqual(c.wait(), 0)
                self.assertEqual(c.stdout, b"")

    def test_device_without_rate_uses_requested_rate(self):
        c = self.start("--rate", "32000", FAKE_HAL_RATE="0")
        self.assertEqual(c.line(), "READY capture-system rate=32000 ch=2 srcCh=2 muteLocal=0")
        c.wait_bytes(4)

    def test_readiness_rate_is_the_whole_number_in_full(self):
        # The requested rate stands when the device reports none: no "-0" for
        # a small negative rate, and every digit of a very large one.
        for requested, shown in (("-0.5", "0"), ("1e100", "%.0f" % 1e100)):
            with self.subTest(rate=requested):
                c = self.start("--rate", requested, FAKE_HAL_RATE="0")
                self.assertEqual(c.line(), "READY capture-system rate=%s ch=2 srcCh=2 muteLocal=0" % shown)
                c.proc.terminate()
                self.assertEqual(c.wait(), 0)

    def test_readiness_rate_is_always_a_whole_number(self):
        # A rate that is no finite number, from the device or asked for when
        # the device gives none, shows as the default rate.
        cases = [("nan", {"FAKE_HAL_FORMAT": "unreadable"}, "48000"),
                 ("inf", {"FAKE_HAL_FORMAT": "unreadable"}, "48000"),
                 ("-inf", {"FAKE_HAL_RATE": "0"}, "48000"),
                 ("32000", {"FAKE_HAL_RATE": "inf"}, "32000"),
                 ("nan", {"FAKE_HAL_RATE": "inf"}, "48000")]
        for requested, env, shown in cases:
            with self.subTest(rate=requested, **env):
                c = self.start("--rate", requested, **env)
                self.assertEqual(c.line(), "READY capture-system rate=%s ch=2 srcCh=2 muteLocal=0" % shown)
                c.proc.terminate()
                self.assertEqual(c.wait(), 0)

    def test_clock_key_only_for_a_known_output_uid(self):
        for uid in ("", "<unreadable>"):
            with self.subTest(uid=uid):
                c = self.start(FAKE_HAL_OUTPUT_UID=uid)
                c.line()
                self.assertEqual(fields(c.log()[1])["clock"], "-")

    def test_unsupported_channel_counts_are_refused_before_set_up(self):
        for channels in ("0", "3", "4294967295"):
            with self.subTest(channels=channels):
                c = self.start("--channels", channels)
                self.assertEqual(c.wait(), 1)
                self.assertEqual(len(c.remaining_lines()), 1)
                self.assertFalse(os.path.exists(c.log_path) and c.log())


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
