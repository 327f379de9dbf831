#!/usr/bin/env python3
"""The virtual microphone published into a private PipeWire graph: what
"play-mic" plays into it is what PipeWire's own recorder hears, whole; what a
PulseAudio player plays into its sink is what "capture-device" of it hears;
and the desktop's defaults stay where they were.

Usage: virtual_mic_pipewire_test.py AUDIO_SERVER ENGINE HAL_WATCH PLUGINS_DIR
The paced sine lasts a minute (PIPEWIRE_SINE_SECONDS to change it). A
machine that stalls (a virtual machine's CPUs are taken away for tens of
milliseconds now and then) makes the graph itself lose cycles: a recorder
that ran late misses one, whoever fed it. So pw-profiler watches the graph,
and a break counts against the virtual microphone unless the graph ran a
cycle late within half a second of it. The test's own feeder may be the one
kept waiting, too: a break where it had run out of what it had written
counts against it, not against the virtual microphone. VIRTUAL_MIC_CONTROL
names the tool that sets the plug-in's rate.
"""
import json
import math
import os
import subprocess
import sys
import time
import unittest
import wave

import pw_harness as h
from support import processes
from support.private_pipewire import MICROPHONE, SPEAKERS

TOOLS = None
RATE = 48000
RECORDER = "virtual-mic-test-recorder"


class VirtualMicTest(unittest.TestCase):
    def setUp(self):
        self.pw, self.server = h.graph_with_server(self, TOOLS)

    def test_published_nodes_and_defaults(self):
        sources = self.pw.run(["pactl", "list", "short", "sources"]).stdout
        sinks = self.pw.run(["pactl", "list", "short", "sinks"]).stdout
        self.assertIn(h.UID + "\t", sources)
        self.assertIn(h.UID + ".sink\t", sinks)
        # What users see before anything links: the names, and the volumes at 100 %.
        for kind, name, description in (("sources", h.UID, "Ombrel - 虚拟麦克风"),
                                         ("sinks", h.UID + ".sink", "Ombrel - 虚拟麦克风 (microphone feed)")):
            shown = pactl_entry(self.pw, kind, name)
            self.assertIn("Description: %s\n" % description, shown)
            volumes = [line for line in shown.splitlines() if line.strip().startswith("Volume:")]
            self.assertEqual(len(volumes), 1, shown)
            self.assertEqual(volumes[0].count("100%"), 2, volumes[0])
        # Low priority: the desktop's defaults are untouched.
        self.assertEqual(self.pw.run(["pactl", "get-default-source"]).stdout.strip(), MICROPHONE)
        self.assertEqual(self.pw.run(["pactl", "get-default-sink"]).stdout.strip(), SPEAKERS)
        # Listed once, as the plug-in's device.
        uids = [d["uid"] for d in self.server.list_devices()]
        self.assertEqual(sorted(uids), sorted([h.UID, SPEAKERS, MICROPHONE]))

    def test_default_input_both_ways(self):
        # Chosen here, the desktop's default source follows.
        r = self.server.engine("set-default-input", "--device-uid", h.UID)
        self.assertEqual(r.stdout.decode(), "OK %s\n" % h.UID, r.stderr)
        self._wait_for("pactl's default source", lambda: self.pw.run(["pactl", "get-default-source"]).stdout.strip(),
                       h.UID)
        self.assertIn('"name":"%s"' % h.UID, self.pw.metadata("default.configured.audio.source") or "")
        # Chosen by the desktop's tools, whichever it is, get-default-input says so.
        for uid in (MICROPHONE, h.UID):
            self.pw.run(["pactl", "set-default-source", uid])
            self._wait_for("get-default-input", lambda: self.server.engine("get-default-input").stdout.decode(),
                           uid + "\n")

    def _wait_for(self, what, read, wanted):
        deadline = time.monotonic() + 10
        while (got := read()) != wanted:
            self.assertLess(time.monotonic(), deadline, "%s: %r, not %r" % (what, got, wanted))
            time.sleep(0.1)

    def test_play_mic_heard_whole_by_pw_record(self):
        self._check_heard_whole(float(os.environ.get("PIPEWIRE_SINE_SECONDS", "60")))

    @unittest.skipUnless(os.environ.get("VIRTUAL_MIC_CONTROL"), "needs VIRTUAL_MIC_CONTROL")
    def test_rate_change_is_followed_by_the_nodes(self):
        self.assertIn("48000Hz", self._source_spec())
        subprocess.run([os.environ["VIRTUAL_MIC_CONTROL"], h.UID, "rate", "44100"], env=self.server.env,
                       check=True, timeout=20)
        deadline = time.monotonic() + 10
        while "44100Hz" not in self._source_spec() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn("44100Hz", self._source_spec())
        # Audio still arrives at its own pitch: a node left at the old rate
        # would play the plug-in's 44100 Hz frames as 48000 Hz ones.
        self._check_heard_whole(3.0)

    def _source_spec(self):
        """The virtual microphone source's sample specification, as pactl shows it."""
        sources = self.pw.run(["pactl", "list", "short", "sources"]).stdout
        for line in sources.splitlines():
            fields = line.split("\t")
            if len(fields) > 3 and fields[1] == h.UID:
                return fields[3]
        return ""

    def _check_heard_whole(self, seconds):
        """Plays a paced sine into the virtual microphone while pw-record
        records it, and wants it heard whole: no sample off the sine, and a
        cross-correlation of at least 0.99 with it in every quarter second. A
        break from half a second before a cycle that the graph itself ran late
        (pw-profiler's record) to 1.5 s after it is the graph's: a late graph
        piles up the writer's audio in play-mic, which squeezes it out once it
        has stayed a whole second (a pitch change, no break). That quarter is
        left out. So is a break from half a second before the moment the
        feeder here had given play-mic all it had written (it was not run for
        longer than its lead) to 1.5 s after it ran again: the same gap and
        pile-up, made by the test."""
        wav = os.path.join(self.pw.root, "heard.wav")
        dry = []
        log = os.path.join(self.pw.root, "profile", "profiler.log")
        os.makedirs(os.path.dirname(log))
        profiler = subprocess.Popen(["pw-profiler", "-o", log], env=self.server.env, cwd=os.path.dirname(log),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(processes.stop, profiler, keep_pipes=True)
        with h.Process(["pw-record", "-P", "{ node.name = %s }" % RECORDER, "--target", h.UID, "--rate", str(RATE),
                        "--channels", "1", wav], self.server.env) as rec:
            self._wait_linked("pw-record")
            with h.Process([TOOLS.engine, "play-mic", "--device-uid", h.UID, "--rate", str(RATE)],
                           self.server.env, stdin=subprocess.PIPE) as play:
                self.assertTrue(play.stderr.wait_for("READY play-mic", 20), play.stderr.text())
                h.pace(play.proc, h.sine_pcm(seconds, RATE), RATE, 1, dry=dry)
                self.assertEqual(play.proc.wait(timeout=30), 0)
            time.sleep(0.5)
            recorder = self._node_id(RECORDER)
            processes.stop(rec.proc, keep_pipes=True)
        processes.stop(profiler, keep_pipes=True)
        heard = h.wav_samples(wav)
        loud = [i for i in range(0, len(heard) - 480, 480) if h.rms(heard[i:i + 480]) > 0.1]
        self.assertTrue(loud, "nothing heard")
        # The whole tone, less its first 50 ms and last 250 ms: play-mic stops
        # at once when its input ends, so the tone's end is ragged by design.
        start, end = loud[0] + 2400, loud[-1] - 12000
        self.assertGreater((end - start) / RATE, seconds - 1.0, "the tone arrived shortened")
        stalls = graph_stalls(log, recorder)
        # The feeder's seconds count from its first sample, which the
        # recording has at the tone's start.
        fed = [(loud[0] / RATE + ran_out, loud[0] / RATE + resumed) for ran_out, resumed in dry]
        excused = lambda t: (any(-0.5 <= t - s <= 1.5 for s in stalls)  # noqa: E731
                             or any(ran_out - 0.5 <= t <= resumed + 1.5 for ran_out, resumed in fed))
        tone = heard[start:end]
        _, amp = h.sine_fit(tone, RATE, 440.0)
        # The tone's level as heard (the graph's channel mixing sets it). Not
        # the fit's amplitude: a fixed 440 Hz sine fitted to the whole minute
        # loses to every phase move that play-mic's pitch changes make, and
        # came out at half the level on a loaded machine.
        level = h.rms(tone) * math.sqrt(2)
        breaks = [(start + i) / RATE for i in h.discontinuities(tone, RATE, 440.0, amp)]
        ours = [round(t, 3) for t in breaks if not excused(t)]
        self.assertEqual(ours, [], "breaks at these seconds of the recording, with every cycle of the graph on time "
                                   "around them (late cycles at %s) and the feeder ahead (it ran dry at %s)"
                         % ([round(t, 2) for t in stalls[:20]], [(round(a, 2), round(b, 2)) for a, b in fed[:20]]))
        # Quarter seconds: play-mic keeps its latency from creeping on a graph
        # clock that drifts from the writer's by resampling a frame now and
        # then, and the tone's phase moves with it (up to 20 degrees a quarter
        # second at the most it pays back); over a whole second that would
        # show as a tone slightly off 440 Hz. While it squeezes out what a
        # stall or late writes piled up, it plays up to a hundredth faster:
        # a quarter off the 440 Hz sine must then still be that sine, whole
        # (no break in it) and as loud, at a pitch within that bound. A node
        # left at another rate than the plug-in's is 8.8 % off.
        window = RATE // 4
        for part in range(start, end - window + 1, window):
            if any(part / RATE <= t < (part + window) / RATE for t in breaks):
                continue
            quarter = heard[part:part + window]
            corr, _ = h.sine_fit(quarter, RATE, 440.0)
            if corr >= 0.99:
                continue
            f = h.pitch(quarter, RATE)
            self.assertLessEqual(abs(f / 440.0 - 1.0), 0.015,
                                 "cross-correlation %.3f with the sine played at %.2f s, and its pitch %.1f Hz"
                                 % (corr, part / RATE, f))
            self.assertAlmostEqual(h.rms(quarter) * math.sqrt(2), level, delta=0.05 * level,
                                   msg="the tone's level at %.2f s" % (part / RATE))
        if breaks:
            sys.stderr.write("the graph ran late %d times and the feeder ran dry %d times; %d breaks beside them "
                             "were left out\n" % (len(stalls), len(dry), len(breaks)))

    def _node_id(self, name):
        objects = json.loads(self.pw.run(["pw-dump"]).stdout)
        ids = [o["id"] for o in objects if o.get("type") == "PipeWire:Interface:Node"
               and o.get("info", {}).get("props", {}).get("node.name") == name]
        self.assertTrue(ids, "no node %s in the graph" % name)
        return ids[0]

    def test_paplay_into_its_sink_heard_by_capture_device(self):
        tone = os.path.join(self.pw.root, "tone.wav")
        with wave.open(tone, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(h.sine_pcm(2.0, RATE, freq=1000.0))
        with h.Process([TOOLS.engine, "capture-device", "--device-uid", h.UID, "--rate", str(RATE), "--channels",
                        "1"], self.server.env) as cap:
            self.assertTrue(cap.stderr.wait_for("READY capture-device", 20), cap.stderr.text())
            out = h.Collector(cap.proc.stdout)
            self.pw.run(["paplay", "-d", h.UID + ".sink", tone], timeout=30)
            time.sleep(1.0)
            heard = h.pcm_samples(out.data())
        loud = [i for i in range(0, len(heard) - 4800, 4800) if h.rms(heard[i:i + 4800]) > 0.1]
        self.assertGreaterEqual(len(loud), 15, "%d loud windows" % len(loud))
        fits = sorted(h.sine_fit(heard[i:i + 4800], RATE, 1000.0)[0] for i in loud[1:-1])
        self.assertGreater(fits[len(fits) // 2], 0.95, fits)

    def _wait_linked(self, app):
        """Until the recorder is linked to the virtual microphone and running."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            status = self.pw.run(["wpctl", "status"]).stdout
            if "< Ombrel" in status and app in status:
                return
            time.sleep(0.1)
        self.fail("%s never linked to the virtual microphone" % app)


def pactl_entry(pw, kind, name):
    """The block of `pactl list sources|sinks` for the named node."""
    for block in pw.run(["pactl", "list", kind]).stdout.split("\n\n"):
        if "\tName: %s\n" % name in block:
            return block
    raise AssertionError("no %s named %s" % (kind, name))


def graph_stalls(log, recorder):
    """The times, in seconds from the recorder's first cycle, of the cycles
    in a pw-profiler log where the graph ran late: the driver's cycle took
    more than 1.3 periods (pw-profiler marks it so), or a node had not
    finished when the cycle was sampled. A row is one cycle: four columns of
    the driver (the last its period in microseconds), then eight of each node
    (id, four times, status, where 3 is finished, and 0)."""
    stalls, first = [], None
    with open(log) as f:
        rows = [line.rstrip("\n").split("\t") for line in f]
    for n, fields in enumerate(rows):
        try:
            signalled, finished, _, period = (int(v) for v in fields[:4])
        except ValueError:
            continue
        nodes = [fields[i:i + 8] for i in range(4, len(fields) - 7, 8) if fields[i].strip()]
        if first is None:
            if not any(node[0] == str(recorder) for node in nodes):
                continue
            first = n
        late = signalled > period * 1.3 or finished > period * 1.3
        if late or any(node[6].strip() != "3" for node in nodes):
            stalls.append((n - first) * period / 1e6)
    return stalls


if __name__ == "__main__":
    TOOLS = h.Tools(*sys.argv[1:5])
    del sys.argv[1:5]
    unittest.main(verbosity=2)
