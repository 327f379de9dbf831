#!/usr/bin/env python3
"""audio-server --pipewire against a private PipeWire graph: the devices the
engine lists, defaults both ways, listeners, start-up failure, streams to and
from real nodes, a node that goes mid-stream, and a killed server.

Usage: pipewire_server_test.py AUDIO_SERVER ENGINE HAL_WATCH PLUGINS_DIR
"""
import os
import signal
import subprocess
import sys
import time
import unittest
import wave

import pw_harness as h
from support import processes
from support.private_pipewire import PrivatePipeWire

TOOLS = None


def by_uid(devices):
    return {d["uid"]: d for d in devices}


def write_tone(path, seconds=10):
    """A 440 Hz mono WAV file."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(h.sine_pcm(seconds, 48000))


class GraphTest(unittest.TestCase):
    """One private graph and one server per test."""

    def setUp(self):
        self.pw = PrivatePipeWire()
        self.pw.start()
        self.addCleanup(self.pw.stop)

    def server(self, **kw):
        s = h.Server(self.pw, TOOLS, **kw)
        s.__enter__()
        self.addCleanup(s.__exit__, None, None, None)
        return s


class DevicesTest(GraphTest):
    def test_listing_matches_the_graph(self):
        # A six-channel sink at another rate, beside the stand-ins for hardware.
        self.pw.run(["pactl", "load-module", "module-null-sink", "sink_name=surround", "channels=6", "rate=44100",
                     "sink_properties=device.description=Surround"])
        s = self.server()
        devices = s.wait_for_devices(lambda d: "surround" in by_uid(d))
        # JSON as strict as on the simulated world: every key, every type.
        self.assertEqual([{k: v for k, v in d.items() if k != "id"} for d in devices], [
            {"inputChannels": 0, "isDefaultInput": False, "isDefaultOutput": True, "name": "Speakers",
             "outputChannels": 2, "sampleRate": 48000, "uid": "speakers"},
            {"inputChannels": 1, "isDefaultInput": True, "isDefaultOutput": False, "name": "Microphone",
             "outputChannels": 0, "sampleRate": 48000, "uid": "microphone"},
            {"inputChannels": 0, "isDefaultInput": False, "isDefaultOutput": False, "name": "Surround",
             "outputChannels": 6, "sampleRate": 44100, "uid": "surround"},
        ])
        self.assertTrue(all(isinstance(d["id"], int) and d["id"] > 1 for d in devices))
        # A sink's monitor is not an input device.
        r = s.engine("set-default-input", "--device-uid", "surround")
        self.assertNotEqual(r.returncode, 0)

    def test_rates_outside_the_limits_are_listed_as_the_graphs(self):
        # Nodes may claim any rate; no stream runs at 1 Hz: listed at the
        # graph's rate, which the graph converts from, a capture works.
        for rate in (1, 4294967295):
            self.pw.run(["pw-cli", "create-node", "adapter",
                         "{ factory.name=support.null-audio-sink node.name=odd%d media.class=Audio/Source/Virtual "
                         "audio.rate=%d audio.position=[MONO] object.linger=true }" % (rate, rate)])
        s = self.server()
        devices = by_uid(s.wait_for_devices(lambda d: {"odd1", "odd4294967295"} <= set(by_uid(d))))
        self.assertEqual([devices[u]["sampleRate"] for u in ("odd1", "odd4294967295")], [48000, 48000])
        with h.Process([TOOLS.engine, "capture-device", "--device-uid", "odd1", "--rate", "48000", "--channels", "1"],
                       s.env) as cap:
            self.assertTrue(cap.stderr.wait_for("READY capture-device", 20), cap.stderr.text())
            self.assertNotIn("failed to bind", cap.stderr.text())
            data = b""
            deadline = time.monotonic() + 20
            while len(data) < 9600 and time.monotonic() < deadline:
                data += os.read(cap.proc.stdout.fileno(), 65536)
            self.assertGreaterEqual(len(data), 9600)

    def test_changes_reach_listeners_and_defaults_go_both_ways(self):
        s = self.server()
        with h.Process([TOOLS.watch], s.env, stdin=subprocess.PIPE) as watch:
            out = h.Lines(watch.proc.stdout)
            self.assertTrue(out.wait_for("ready", 10), watch.stderr.text())

            # A sink appears and goes.
            module = self.pw.run(["pactl", "load-module", "module-null-sink", "sink_name=extra"]).stdout.strip()
            mark = out.wait_for("devices", 10)
            self.assertTrue(mark, out.text())
            first = s.wait_for_devices(lambda d: "extra" in by_uid(d))
            extra_id = by_uid(first)["extra"]["id"]
            self.pw.run(["pactl", "unload-module", module])
            self.assertTrue(out.wait_for("devices", 10, start=mark), out.text())
            s.wait_for_devices(lambda d: "extra" not in by_uid(d))

            # The same node name again is a new device with a new ID.
            self.pw.run(["pactl", "load-module", "module-null-sink", "sink_name=extra"])
            again = s.wait_for_devices(lambda d: "extra" in by_uid(d))
            self.assertNotEqual(by_uid(again)["extra"]["id"], extra_id)

            # The desktop's default changes (wpctl, by node id) reach the listener.
            node_id = next(i for i, p in h.pw_nodes(self.pw) if p.get("node.name") == "extra")
            mark = len(out.lines)
            self.pw.run(["wpctl", "set-default", str(node_id)])
            self.assertTrue(out.wait_for("default-output", 10, start=mark), out.text())
            s.wait_for_devices(lambda d: by_uid(d)["extra"]["isDefaultOutput"])

            # set-default-input writes the user's choice; PulseAudio clients see it.
            self.pw.run(["pactl", "load-module", "module-null-sink", "sink_name=second_mic",
                         "media.class=Audio/Source/Virtual"])
            s.wait_for_devices(lambda d: "second_mic" in by_uid(d))
            mark = len(out.lines)
            r = s.engine("set-default-input", "--device-uid", "second_mic")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(out.wait_for("default-input", 10, start=mark), out.text())
            deadline = time.monotonic() + 10
            while self.pw.run(["pactl", "get-default-source"]).stdout.strip() != "second_mic":
                self.assertLess(time.monotonic(), deadline, "pactl never named second_mic")
                time.sleep(0.1)
            self.assertIn('"name":"second_mic"', self.pw.metadata("default.configured.audio.source") or "")
            self.assertEqual(s.engine("get-default-input").stdout.decode().strip(), "second_mic")

    def test_unreachable_pipewire_is_one_line_and_exit_2(self):
        for args in (["--pipewire-remote", "no-such-instance"],):
            r = subprocess.run([TOOLS.server, "--socket", os.path.join(self.pw.root, "x.sock")] + args,
                               env=self.pw.env, capture_output=True, timeout=20)
            self.assertEqual(r.returncode, 2, r.stderr)
            lines = r.stderr.decode().splitlines()
            self.assertEqual(len(lines), 1, lines)
            self.assertIn("no-such-instance", lines[0])
            self.assertTrue(lines[0].startswith("audio-server: "), lines[0])
        env = dict(self.pw.env, XDG_RUNTIME_DIR=os.path.join(self.pw.root, "nowhere"))
        env.pop("PIPEWIRE_REMOTE")
        r = subprocess.run([TOOLS.server, "--pipewire", "--socket", os.path.join(self.pw.root, "y.sock")],
                           env=env, capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(len(r.stderr.decode().splitlines()), 1, r.stderr)


class StreamsTest(GraphTest):
    def test_play_mic_reaches_the_sink(self):
        s = self.server()
        rate = 48000
        wav = os.path.join(self.pw.root, "heard.wav")
        with h.Process(["pw-record", "-P", "stream.capture.sink=true", "--target", "speakers", "--rate", str(rate),
                        "--channels", "1", wav], s.env) as rec:
            time.sleep(1.0)
            with h.Process([TOOLS.engine, "play-mic", "--device-uid", "speakers", "--rate", str(rate)],
                           s.env, stdin=subprocess.PIPE) as play:
                self.assertTrue(play.stderr.wait_for("READY play-mic", 20), play.stderr.text())
                h.pace(play.proc, h.sine_pcm(2.0, rate), rate, 1)
                self.assertEqual(play.proc.wait(timeout=20), 0)
            time.sleep(0.3)
            processes.stop(rec.proc, keep_pipes=True)
        heard = h.wav_samples(wav)
        windows = [heard[i:i + 4800] for i in range(0, len(heard) - 4800, 4800)]
        loud = [w for w in windows if h.rms(w) > 0.1]
        self.assertGreaterEqual(len(loud), 17, "%d loud windows of %d" % (len(loud), len(windows)))
        # The tone itself, not noise: most windows fit the sine (a loaded
        # machine may glitch one now and then; the virtual microphone's test
        # holds the strict figures).
        fits = sorted(h.sine_fit(w, rate, 440.0)[0] for w in loud[1:-1])
        self.assertGreater(fits[len(fits) // 2], 0.95, fits)

    def test_capture_of_a_source_and_the_source_going_mid_stream(self):
        s = self.server()
        # A source that plays a tone: a null source fed by pw-play through its input ports.
        module = self.pw.run(["pactl", "load-module", "module-null-sink", "sink_name=tone_source",
                              "media.class=Audio/Source/Virtual", "channels=1"]).stdout.strip()
        s.wait_for_devices(lambda d: "tone_source" in by_uid(d))
        with h.Process([TOOLS.engine, "capture-device", "--device-uid", "tone_source", "--rate", "48000",
                        "--channels", "1"], s.env) as cap:
            self.assertTrue(cap.stderr.wait_for("READY capture-device", 20), cap.stderr.text())
            data = b""
            deadline = time.monotonic() + 20
            while len(data) < 48000 * 2 and time.monotonic() < deadline:
                data += os.read(cap.proc.stdout.fileno(), 65536)
            self.assertGreaterEqual(len(data), 48000 * 2)
            self.assertEqual(len([n for n in h.our_nodes(self.pw, s.proc.pid)]), 1)

            # The node goes: our stream leaves the graph, the server lives on,
            # capture-device keeps writing (silence) and ends at 0 when its reader goes.
            self.pw.run(["pactl", "unload-module", module])
            s.wait_for_devices(lambda d: "tone_source" not in by_uid(d))
            deadline = time.monotonic() + 10
            while h.our_nodes(self.pw, s.proc.pid):
                self.assertLess(time.monotonic(), deadline, "our stream stayed in the graph")
                time.sleep(0.1)
            after = os.read(cap.proc.stdout.fileno(), 65536)
            self.assertTrue(after)
            self.assertIsNone(cap.proc.poll())
            cap.proc.stdout.close()
            self.assertEqual(cap.proc.wait(timeout=20), 0)
        self.assertIsNone(s.proc.poll(), s.log())
        self.assertIn("microphone", by_uid(s.list_devices()))

    def test_a_monitor_as_the_default_source(self):
        # The desktop records what plays into the speakers by default: the
        # engine says so, and records the same.
        s = self.server()
        self.pw.run(["pactl", "set-default-source", "speakers.monitor"])
        monitor = "speakers.monitor"
        devices = s.wait_for_devices(lambda d: by_uid(d).get(monitor, {}).get("isDefaultInput"))
        self.assertEqual(by_uid(devices)[monitor]["name"], "Monitor of Speakers")
        self.assertEqual([d["uid"] for d in devices if d["isDefaultInput"]], [monitor])
        self.assertEqual(s.engine("get-default-input").stdout.decode(), monitor + "\n")
        tone = os.path.join(self.pw.root, "tone.wav")
        write_tone(tone)
        with h.Process(["pw-play", "--target", "speakers", tone], s.env), \
                h.Process([TOOLS.engine, "capture-device", "--rate", "48000", "--channels", "1"], s.env) as cap:
            self.assertTrue(cap.stderr.wait_for("READY capture-device", 20), cap.stderr.text())
            data = b""
            deadline = time.monotonic() + 20
            while len(data) < 48000 * 2 * 2 and time.monotonic() < deadline:
                data += os.read(cap.proc.stdout.fileno(), 65536)
        heard = h.pcm_samples(data[48000 * 2:])  # the second second
        self.assertGreater(h.rms(heard), 0.1)
        self.assertGreater(h.sine_fit(heard[:4800], 48000, 440.0)[0], 0.9)
        # Back to a source: the monitor's device goes.
        self.pw.run(["pactl", "set-default-source", "microphone"])
        devices = s.wait_for_devices(lambda d: monitor not in by_uid(d))
        self.assertEqual([d["uid"] for d in devices if d["isDefaultInput"]], ["microphone"])

    def test_killed_server_leaves_nothing_behind(self):
        s = self.server(plugins=True)
        with h.Process([TOOLS.engine, "capture-device", "--device-uid", "microphone", "--rate", "48000",
                        "--channels", "1"], s.env) as cap:
            self.assertTrue(cap.stderr.wait_for("READY capture-device", 20), cap.stderr.text())
            names = set(h.our_nodes(self.pw, s.proc.pid))
            self.assertIn(h.UID, names)
            self.assertTrue(any(n.startswith("audio-server.") for n in names), names)
            pid = s.proc.pid
            s.proc.send_signal(signal.SIGKILL)
            s.proc.wait(timeout=10)
            deadline = time.monotonic() + 10
            while h.our_nodes(self.pw, pid):
                self.assertLess(time.monotonic(), deadline, "nodes left: %s" % h.our_nodes(self.pw, pid))
                time.sleep(0.1)
            self.assertFalse([p for _, p in h.pw_nodes(self.pw) if p.get("node.name", "").startswith(h.UID)])


if __name__ == "__main__":
    TOOLS = h.Tools(*sys.argv[1:5])
    del sys.argv[1:5]
    unittest.main(verbosity=2)
