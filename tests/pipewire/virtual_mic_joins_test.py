#!/usr/bin/env python3
"""Recorders joining a running play-mic, as a meeting application does when
the user unmutes (also sixteen times at quantum 1024 with the writer only
30 ms ahead: every join and leave must leave the device on its own
timeline, or that writer runs dry), and a quantum forced to 128 and back
under running recorders: each hears the virtual microphone's tone whole from its
first sample, as cleanly as pw-loopback's source fed by the same writer in
the same moment. Four pw-record, two parecord (a PulseAudio client) and two
GStreamer pulsesrc join one after the other; a hole (1 ms or more of silence
after the tone began) or a discontinuity in ours counts unless
pw-loopback's recording of that join shows one too (a loaded machine that
stalls the graph, or the writer late, breaks both). Our path has more
threads to be late than pw-loopback's one process, and beside two busy
loops one join in five or so shows a single break of ours alone: two such
joins of the eight pass, a fault of the
path itself (silence at most joins, as recorders once met) does not.

Usage: virtual_mic_joins_test.py AUDIO_SERVER ENGINE HAL_WATCH PLUGINS_DIR
"""
import sys
import time
import unittest

import pw_harness as h
from support.private_pipewire import PrivatePipeWire

TOOLS = None
RATE = 48000
LOOP_SOURCE = h.LOOP_SOURCE


def recorder(kind, target):
    if kind == "gst":
        return h.gst_recorder(target, RATE)
    if kind == "parecord":
        return ["parecord", "--raw", "--device", target, "--rate", str(RATE), "--channels", "1", "--format", "s16le",
                "--latency-msec", "20"]
    return ["pw-record", "--target", target, "--rate", str(RATE), "--channels", "1", "--format", "s16", "-"]


class JoinsTest(unittest.TestCase):
    def setUp(self):
        self.pw = PrivatePipeWire(quantum=256)
        self.pw.start()
        self.addCleanup(self.pw.stop)
        self.server = h.Server(self.pw, TOOLS, plugins=True)
        self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)

    def feed_both(self, lead_ms=100):
        h.tone_beside_loopback(self, self.server, TOOLS.engine, RATE, lead_ms=lead_ms)

    def test_joining_recorders_hear_the_tone_whole(self):
        env = self.server.env
        self.feed_both()
        faults = []
        for n, kind in enumerate(["pw-record"] * 4 + ["parecord"] * 2 + ["gst"] * 2):
            with h.Process(recorder(kind, h.UID), env) as ours, h.Process(recorder(kind, LOOP_SOURCE), env) as theirs:
                got = h.Collector(ours.proc.stdout), h.Collector(theirs.proc.stdout)
                # GStreamer's for 3 s: a jump a second after joining (play-mic's
                # catch-up once cut audio then) shows.
                time.sleep(3.0 if kind == "gst" else 0.6)
            mine, loop = (h.holes_and_breaks(c.data(), RATE) for c in got)
            self.assertIsNotNone(mine, "%s %d heard nothing" % (kind, n))
            if loop is None:
                continue  # pw-loopback heard nothing this time: nothing to hold ours against
            if (mine[0] or mine[1]) and not (loop[0] or loop[1]):
                faults.append("%s %d: holes %s ms, %d discontinuities; pw-loopback none" % (
                    kind, n, [round(x, 1) for x in mine[0]], mine[1]))
            time.sleep(0.3)
        self.assertLessEqual(len(faults), 2, faults)

    def test_many_joins_at_1024_with_a_writer_just_ahead(self):
        # A graph cycle of 1024 frames takes twice the device's own at once:
        # each recorder that joins and leaves must leave the device reading
        # no further ahead of real time than before, or a writer 30 ms ahead
        # (play-mic fed as it plays) runs dry after a few joins and ours has
        # 10 ms holes that pw-loopback's recording of the same join does not.
        env = self.server.env
        self.pw.run(["pw-metadata", "-n", "settings", "0", "clock.force-quantum", "1024"])
        self.feed_both(lead_ms=30)
        faults = []
        for n in range(16):
            with h.Process(recorder("pw-record", h.UID), env) as ours, \
                    h.Process(recorder("pw-record", LOOP_SOURCE), env) as theirs:
                got = h.Collector(ours.proc.stdout), h.Collector(theirs.proc.stdout)
                time.sleep(0.6)
            mine, loop = (h.holes_and_breaks(c.data(), RATE) for c in got)
            self.assertIsNotNone(mine, "join %d heard nothing" % n)
            if mine[0] and not (loop and loop[0]):
                faults.append("join %d: holes %s ms; pw-loopback none" % (n, [round(x, 1) for x in mine[0]]))
            time.sleep(0.3)
        self.assertLessEqual(len(faults), 1, faults)

    def test_a_quantum_forced_to_128_and_back(self):
        # The graph's cycles shrink and grow again under running recorders:
        # ours breaks no more often than pw-loopback's.
        env = self.server.env
        self.feed_both()
        with h.Process(recorder("pw-record", h.UID), env) as ours, \
                h.Process(recorder("pw-record", LOOP_SOURCE), env) as theirs:
            got = h.Collector(ours.proc.stdout), h.Collector(theirs.proc.stdout)
            time.sleep(1.0)
            for quantum in (128, 0):
                self.pw.run(["pw-metadata", "-n", "settings", "0", "clock.force-quantum", str(quantum)])
                time.sleep(1.5)
        mine, loop = (h.holes_and_breaks(c.data(), RATE) for c in got)
        self.assertIsNotNone(mine, "ours heard nothing")
        self.assertIsNotNone(loop, "pw-loopback's heard nothing")
        self.assertEqual(mine[0], [], "holes in ours (pw-loopback's: %s)" % loop[0])
        self.assertLessEqual(mine[1], loop[1] + 1, "discontinuities: ours %d, pw-loopback's %d" % (mine[1], loop[1]))


if __name__ == "__main__":
    TOOLS = h.Tools(*sys.argv[1:5])
    del sys.argv[1:5]
    unittest.main(verbosity=2)
