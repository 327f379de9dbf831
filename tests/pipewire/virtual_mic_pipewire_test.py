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
and a listen with a break counts against the virtual microphone only when
every cycle of the graph ran in time; otherwise it is tried again, three
times at most. VIRTUAL_MIC_CONTROL names the tool that sets the plug-in's
rate.
"""
import os
import subprocess
import sys
import time
import unittest
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pw_harness as h  # noqa: E402
from private_pipewire import PrivatePipeWire, MICROPHONE, SPEAKERS  # noqa: E402

TOOLS = None
RATE = 48000


class VirtualMicTest(unittest.TestCase):
    def setUp(self):
        self.pw = PrivatePipeWire()
        self.pw.start()
        self.addCleanup(self.pw.stop)
        self.server = h.Server(self.pw, TOOLS, plugins=True)
        self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)

    def test_published_nodes_and_defaults(self):
        sources = self.pw.run(["pactl", "list", "short", "sources"]).stdout
        sinks = self.pw.run(["pactl", "list", "short", "sinks"]).stdout
        self.assertIn(h.UID + "\t", sources)
        self.assertIn(h.UID + ".sink\t", sinks)
        described = self.pw.run(["pactl", "list", "sources"]).stdout
        self.assertIn("Description: Ombrel - 虚拟麦克风", described)
        # Low priority: the desktop's defaults are untouched.
        self.assertEqual(self.pw.run(["pactl", "get-default-source"]).stdout.strip(), MICROPHONE)
        self.assertEqual(self.pw.run(["pactl", "get-default-sink"]).stdout.strip(), SPEAKERS)
        # Listed once, as the plug-in's device.
        uids = [d["uid"] for d in self.server.list_devices()]
        self.assertEqual(sorted(uids), sorted([h.UID, SPEAKERS, MICROPHONE]))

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

    def _check_heard_whole(self, seconds, attempts=3):
        for attempt in range(1, attempts + 1):
            log = os.path.join(self.pw.root, "profile-%d" % attempt, "profiler.log")
            os.makedirs(os.path.dirname(log))
            profiler = subprocess.Popen(["pw-profiler", "-o", log], env=self.server.env, cwd=os.path.dirname(log),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                fault = self._listen(seconds)
            finally:
                h.stop_process(profiler)
            if fault is None:
                return
            stalls = graph_stalls(log)
            if not stalls:
                self.fail(fault + " (every cycle of the graph ran in time)")
            sys.stderr.write("attempt %d: %s; the graph itself ran late %d times: again\n" % (attempt, fault, stalls))
        self.fail("the graph ran late in each of %d attempts, and each heard a break" % attempts)

    def _listen(self, seconds):
        """Plays a paced sine into the virtual microphone while pw-record
        records it: None if it was heard whole, else what was wrong."""
        wav = os.path.join(self.pw.root, "heard.wav")
        with h.Process(["pw-record", "--target", h.UID, "--rate", str(RATE), "--channels", "1", wav],
                       self.server.env) as rec:
            self._wait_linked("pw-record")
            with h.Process([TOOLS.engine, "play-mic", "--device-uid", h.UID, "--rate", str(RATE)],
                           self.server.env, stdin=subprocess.PIPE) as play:
                self.assertTrue(play.stderr.wait_for("READY play-mic", 20), play.stderr.text())
                h.pace(play.proc, h.sine_pcm(seconds, RATE), RATE, 1)
                self.assertEqual(play.proc.wait(timeout=30), 0)
            time.sleep(0.5)
            h.stop_process(rec.proc)
        heard = h.wav_samples(wav)
        loud = [i for i in range(0, len(heard) - 480, 480) if h.rms(heard[i:i + 480]) > 0.1]
        self.assertTrue(loud, "nothing heard")
        # The whole tone, less its first 50 ms and last 250 ms: play-mic stops
        # at once when its input ends, so the tone's end is ragged by design.
        start, end = loud[0] + 2400, loud[-1] - 12000
        self.assertGreater((end - start) / RATE, seconds - 1.0, "the tone arrived shortened")
        tone = heard[start:end]
        corr, amp = h.sine_fit(tone, RATE, 440.0)
        if corr < 0.99:
            return "cross-correlation with the sine played %.4f, below 0.99" % corr
        jumps = h.discontinuities(tone, RATE, 440.0, amp)
        if jumps:
            return "discontinuities at %s s" % [round((start + i) / RATE, 3) for i in jumps[:10]]
        return None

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


def graph_stalls(log):
    """Cycles in a pw-profiler log where the graph ran late: the driver's
    cycle took more than 1.3 periods (pw-profiler marks it), or a node had
    not finished when the cycle was sampled. The first and last few are the
    recorder coming and going."""
    stalls = 0
    try:
        lines = open(log).read().splitlines()
    except OSError:
        return 0
    for line in lines[5:-5]:
        fields = line.split("\t")
        try:
            signalled, finished, _, period = (int(f) for f in fields[:4])
        except ValueError:
            continue
        late = signalled > period * 1.3 or finished > period * 1.3
        # Eight columns a node: id, four times, status (3: finished), 0.
        nodes = fields[4:]
        unfinished = any(nodes[i].strip() and nodes[i + 6].strip() != "3" for i in range(0, len(nodes) - 7, 8))
        stalls += late or unfinished
    return stalls


if __name__ == "__main__":
    TOOLS = h.Tools(*sys.argv[1:5])
    del sys.argv[1:5]
    unittest.main(verbosity=2)
