#!/usr/bin/env python3
"""PipeWire, WirePlumber and pipewire-pulse killed with SIGKILL under a
running audio-server --pipewire, then started again: while they are away the
graph's devices are not listed and no default input is claimed; once they
answer, the devices, the defaults and the virtual microphone's nodes come
back (once each), listeners hear of it, and a new pw-record hears a play-mic
that ran across the restart. Process taps made before the restart are fed
again after it: they hear a player started after it, and a tap that mutes
keeps that player off the speakers.

Usage: pipewire_restart_test.py AUDIO_SERVER ENGINE HAL_WATCH PLUGINS_DIR TAP_RECORD
"""
import array
import os
import subprocess
import sys
import threading
import time
import unittest
import wave

import pw_harness as h
from support import processes
from support.private_pipewire import MICROPHONE, SPEAKERS

TOOLS = None
TAP_RECORD = None
RATE = 48000


def uids(devices):
    return sorted(d["uid"] for d in devices)


def graph(pw):
    """The graph's nodes ({id: props}) and links ([(output node, input node)]),
    from one dump."""
    dump = h.pw_dump(pw)
    nodes = {o["id"]: o["info"].get("props", {}) for o in dump
             if o.get("type") == "PipeWire:Interface:Node" and o.get("info")}
    links = [(o["info"]["output-node-id"], o["info"]["input-node-id"]) for o in dump
             if o.get("type") == "PipeWire:Interface:Link" and o.get("info")]
    return nodes, links


class RestartTest(unittest.TestCase):
    def setUp(self):
        self.pw, self.server = h.graph_with_server(self, TOOLS)

    def wait_until(self, what, predicate, seconds=15.0, shown=lambda: ""):
        deadline = time.monotonic() + seconds
        while not predicate():
            if time.monotonic() > deadline:
                self.fail("never: %s %s\n%s" % (what, shown(), self.server.log()))
            time.sleep(0.1)

    def default_input(self):
        r = self.server.engine("get-default-input")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode().strip()

    def graph_nodes(self, name):
        return [p for _, p in h.pw_nodes(self.pw) if p.get("node.name") == name]

    def test_back_after_a_restart_with_play_mic_running_across_it(self):
        s = self.server
        everything = sorted([h.UID, SPEAKERS, MICROPHONE])
        self.assertEqual(uids(s.list_devices()), everything)
        with h.Process([TOOLS.watch], s.env, stdin=subprocess.PIPE) as watch, \
                h.Process([TOOLS.engine, "play-mic", "--device-uid", h.UID, "--rate", str(RATE)], s.env,
                          stdin=subprocess.PIPE) as play:
            events = h.Lines(watch.proc.stdout)
            self.assertTrue(events.wait_for("ready", 10), watch.stderr.text())
            self.assertTrue(play.stderr.wait_for("READY play-mic", 20), play.stderr.text())
            stop = threading.Event()
            feeder = threading.Thread(target=h.pace, args=(play.proc, h.sine_pcm(1.0, RATE), RATE, 1),
                                      kwargs={"stop": stop}, daemon=True)
            feeder.start()

            mark = len(events.lines)
            self.pw.kill_daemons()
            # Away: the plug-in's device only, and it is not the default input.
            s.wait_for_devices(lambda d: uids(d) == [h.UID])
            self.wait_until("no default input", lambda: self.default_input() == "")
            self.assertTrue(events.wait_for("devices", 10, start=mark), events.text())

            mark = len(events.lines)
            self.pw.start_daemons()
            s.wait_for_devices(lambda d: uids(d) == everything)
            self.wait_until("the microphone as default input", lambda: self.default_input() == MICROPHONE,
                            shown=lambda: "get-default-input: %r; the desktop's default source: %r" % (
                                self.default_input(), self.pw.metadata("default.audio.source")))
            self.assertTrue(events.wait_for("devices", 10, start=mark), events.text())
            self.assertTrue(events.wait_for("default-input", 10, start=mark), events.text())
            self.wait_until("the source in pactl's list",
                            lambda: h.UID + "\t" in self.pw.run(["pactl", "list", "short", "sources"]).stdout)

            # A new recorder hears the play-mic that ran across the restart.
            wav = os.path.join(self.pw.root, "after.wav")
            with h.Process(["pw-record", "--target", h.UID, "--rate", str(RATE), "--channels", "1", wav], s.env) as rec:
                time.sleep(3.0)
                processes.stop(rec.proc, keep_pipes=True)
            heard = h.wav_samples(wav)
            windows = [heard[i:i + 4800] for i in range(0, len(heard) - 4800, 4800)]
            loud = [w for w in windows if h.rms(w) > 0.1]
            self.assertGreaterEqual(len(loud), 15, "%d loud windows of %d" % (len(loud), len(windows)))
            fits = sorted(h.sine_fit(w, RATE, 440.0)[0] for w in loud[1:-1])
            self.assertGreater(fits[len(fits) // 2], 0.95, fits)

            # Nothing stale: each node of ours once, and nothing of ours in the defaults.
            self.assertEqual(len(self.graph_nodes(h.UID)), 1)
            self.assertEqual(len(self.graph_nodes(h.UID + ".sink")), 1)
            self.assertEqual(sorted(h.our_nodes(self.pw, s.proc.pid)), sorted([h.UID, h.UID + ".sink"]))
            defaults = self.pw.run(["pw-metadata", "-n", "default", "0"]).stdout
            self.assertNotIn("com.orvaneworks", defaults)
            stop.set()
            feeder.join(10)
            self.assertEqual(play.proc.wait(timeout=20), 0, play.stderr.text())
        self.assertIsNone(s.proc.poll(), s.log())
        self.assertEqual(s.log().count("lost the connection to PipeWire"), 1, s.log())

    def play_tone(self, wav):
        """pw-play of the tone; returns the process and its stream's node once
        the stream plays (to whatever WirePlumber gives it)."""
        before = set(graph(self.pw)[0])
        play = h.Process(["pw-play", wav], self.server.env, stdout=subprocess.DEVNULL)
        self.addCleanup(play.__exit__, None, None, None)
        node = []

        def linked():
            nodes, links = graph(self.pw)
            node[:] = [n for n, p in nodes.items() if n not in before and p.get("media.class") == "Stream/Output/Audio"
                       and any(o == n for o, _ in links)]
            return bool(node)
        self.wait_until("pw-play's stream linked", linked)
        return play, node[0]

    def assert_hears_tone(self, recording, what):
        """Within a deadline, the last 1.5 s of a tap's recording (stereo
        float) is the 440 Hz tone, window after window."""
        def tone():
            data = recording.data()
            frames = array.array("f", data[:len(data) - len(data) % 8])[-2 * 72000:]
            left = frames[0::2]
            windows = [left[i:i + 4800] for i in range(0, len(left) - 4800 + 1, 4800)]
            fits = [h.sine_fit(w, RATE, 440.0) for w in windows]
            return len(windows) == 15 and all(c > 0.9 and a > 0.25 for c, a in fits)
        self.wait_until(what, tone)

    def test_taps_made_before_a_restart_hear_a_player_started_after_it(self):
        s = self.server
        wav = os.path.join(self.pw.root, "tone.wav")
        with wave.open(wav, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(h.sine_pcm(30.0, RATE))
        plain = h.Process([TAP_RECORD], s.env, stdin=subprocess.PIPE)
        muting = h.Process([TAP_RECORD, "--muted-when-tapped"], s.env, stdin=subprocess.PIPE)
        for tap in (plain, muting):
            self.addCleanup(tap.__exit__, None, None, None)
            self.assertTrue(tap.stderr.wait_for("READY", 20), tap.stderr.text())
        plain_pcm, muting_pcm = h.Collector(plain.proc.stdout), h.Collector(muting.proc.stdout)

        def kept_off_the_speakers(node):
            """The player plays to the muting tap's private sink only (our
            capture streams aside)."""
            nodes, links = graph(self.pw)
            targets = {nodes.get(i, {}).get("node.name", "") for o, i in links if o == node}
            return targets and all(t.startswith("com.orvaneworks.tap.") for t in targets) and \
                any(t.startswith("com.orvaneworks.tap.muted.") for t in targets)

        # Before: both taps hear a player; the muting tap has moved it.
        before, node = self.play_tone(wav)
        self.assert_hears_tone(plain_pcm, "the tone before the restart")
        self.assert_hears_tone(muting_pcm, "the tone before the restart, muted")
        self.wait_until("the player on the muted sink", lambda: kept_off_the_speakers(node))

        self.pw.kill_daemons()
        before.proc.wait(timeout=20)  # it lost PipeWire too
        s.wait_for_devices(lambda d: uids(d) == [h.UID])
        self.pw.start_daemons()
        s.wait_for_devices(lambda d: uids(d) == sorted([h.UID, SPEAKERS, MICROPHONE]))

        # After: a player we did not write, started on the new graph.
        _, node = self.play_tone(wav)
        self.assert_hears_tone(plain_pcm, "the tone after the restart")
        self.assert_hears_tone(muting_pcm, "the tone after the restart, muted")
        self.wait_until("the player on the muted sink again", lambda: kept_off_the_speakers(node))
        for tap in (plain, muting):
            self.assertIsNone(tap.proc.poll(), tap.stderr.text())
        self.assertEqual(s.log().count("lost the connection to PipeWire"), 1, s.log())


if __name__ == "__main__":
    TOOLS = h.Tools(*sys.argv[1:5])
    TAP_RECORD = sys.argv[5]
    del sys.argv[1:6]
    unittest.main(verbosity=2)
