#!/usr/bin/env python3
"""capture-system on a private PipeWire graph, with peers we did not write.

Usage: capture_system_pipewire_test.py ENGINE AUDIO_SERVER

Every case starts its own PipeWire, WirePlumber and pipewire-pulse
(tests/support/private_pipewire.py, null sink "speakers" at quantum 1024),
its own `audio-server --pipewire` on a socket of its own, `pw-play` of a
440 Hz tone and `paplay` of a 1000 Hz tone, and the engine's
"capture-system". The graph is read with `pw-dump`, the speakers with a
`pw-record` of their monitor. Everything is stopped in clean-ups, also when a
case fails, and every wait has a deadline.
"""
import json
import math
import os
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

from capture_harness import DEADLINE, left_channel, tone_level
from support.audio_server import AudioServer
from support.private_pipewire import PrivatePipeWire, SPEAKERS
from support.processes import Lines, spawn, wait_until

ENGINE = SERVER = None
RATE = 48000
AMPLITUDE = 0.25
TAP_PREFIX = "com.orvaneworks.tap."


def levels(pcm):
    """The 440 Hz and 1000 Hz levels in the last half second of the left channel."""
    left = left_channel(pcm, frames=int(RATE * 0.5))
    return round(tone_level(left, 440, RATE), 3), round(tone_level(left, 1000, RATE), 3)


def write_tone(path, frequency, seconds=30):
    one = [int(AMPLITUDE * 32767 * math.sin(2 * math.pi * frequency * i / RATE)) for i in range(RATE)]
    second = b"".join(struct.pack("<hh", v, v) for v in one)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        for _ in range(seconds):
            w.writeframes(second)


class Bytes:
    """Everything a process writes to a pipe, read on a thread."""

    def __init__(self, stream):
        self.data = bytearray()
        self.lock = threading.Lock()
        threading.Thread(target=self._run, args=(stream,), daemon=True).start()

    def _run(self, stream):
        try:
            while chunk := stream.read1(65536):
                with self.lock:
                    self.data += chunk
        except (OSError, ValueError):
            pass  # the test closed the pipe: the reader has gone

    def size(self):
        with self.lock:
            return len(self.data)

    def since(self, start):
        with self.lock:
            return bytes(self.data[start:])

    def collect(self, seconds):
        start = self.size()
        time.sleep(seconds)
        return self.since(start)


class Graph:
    """One pw-dump of the instance."""

    def __init__(self, pw):
        # A graph that changes while it is dumped comes with updates after
        # the first document; the first one is the graph.
        objects, _ = json.JSONDecoder().raw_decode(pw.run(["pw-dump"], timeout=DEADLINE).stdout.lstrip())
        self.nodes, self.links, self.default_metadata = {}, [], []
        for o in objects:
            kind = o.get("type", "").rsplit(":", 1)[-1]
            info = o.get("info") or {}
            if kind == "Node":
                self.nodes[o["id"]] = info.get("props", {})
            elif kind == "Link":
                self.links.append((info.get("output-node-id"), info.get("input-node-id")))
            elif kind == "Metadata" and (o.get("props") or {}).get("metadata.name") == "default":
                self.default_metadata = [m for m in o.get("metadata") or [] if m.get("subject") != 0]

    def metadata_of(self, node):
        return [m for m in self.default_metadata if m.get("subject") == node]

    def metadata_naming_us(self):
        return [m for m in self.default_metadata if TAP_PREFIX in json.dumps(m.get("value"))]

    def name(self, node):
        return self.nodes.get(node, {}).get("node.name", "")

    def ours(self):
        return sorted(p.get("node.name", "") for p in self.nodes.values()
                      if p.get("node.name", "").startswith(TAP_PREFIX))

    def targets_of(self, node):
        return sorted({self.name(i) for o, i in self.links if o == node})

    def streams(self):
        return {n: p for n, p in self.nodes.items() if p.get("media.class") == "Stream/Output/Audio"}


class Stack:
    """A private graph, an audio server on it, the two players."""

    def __init__(self, test, players=True):
        self.test = test
        self.pw = PrivatePipeWire(quantum=1024)
        self.pw.start()
        test.addCleanup(self.pw.stop)
        self.dir = tempfile.TemporaryDirectory(prefix="pw-capture-")
        test.addCleanup(self.dir.cleanup)
        os.chmod(self.dir.name, 0o700)
        # Ready once its socket exists, as a user unit's server is.
        self.audio = AudioServer(SERVER, pipewire=True, env=self.pw.env, ready="socket", ready_seconds=DEADLINE,
                                 socket_name="audio/sock", prefix="pw-capture-server-")
        test.addCleanup(self.audio.close)
        self.socket, self.env = self.audio.socket, self.audio.env
        self.start_server()
        self.tones = {}
        for frequency in (440, 1000):
            path = os.path.join(self.dir.name, "%d.wav" % frequency)
            write_tone(path, frequency)
            self.tones[frequency] = path
        self.players = {}
        self.baseline = Graph(self.pw)
        if players:
            self.play("pw-play", 440)
            self.play("paplay", 1000)

    def spawn(self, argv, **kwargs):
        return spawn(self.test, argv, self.env, signal.SIGKILL, **kwargs)

    def start_server(self):
        self.server = self.audio.start().proc

    def play(self, player, frequency, under_shell=False):
        """Starts a player and waits until its stream plays to the speakers.
        under_shell: as the child of a shell, whose process is returned."""
        before = set(Graph(self.pw).streams())
        argv = [player, self.tones[frequency]]
        if under_shell:
            argv = ["sh", "-c", '%s "$0"; :' % player, self.tones[frequency]]  # "; :": no exec
        proc = self.spawn(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def playing():
            g = Graph(self.pw)
            new = [n for n in g.streams() if n not in before]
            return new[0] if new and SPEAKERS in g.targets_of(new[0]) else None
        node = wait_until(player + "'s stream on the speakers", playing)
        self.players[frequency] = (proc, node)
        # WirePlumber may still note things about the new stream.
        time.sleep(0.3)
        self.baseline = Graph(self.pw)
        return proc

    def capture(self, *args):
        proc = self.spawn([ENGINE, "capture-system", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return Capture(proc)

    def speakers(self):
        """A recording of the speakers' monitor, as any application makes one."""
        proc = self.spawn(["pw-record", "--target", SPEAKERS, "-P", "{ stream.capture.sink = true }",
                           "--rate", str(RATE), "--channels", "2", "--format", "s16", "-"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return Bytes(proc.stdout)

    def assert_graph_restored(self):
        """No node or link of ours is left, the streams' metadata is as it
        was before the capture, and every player plays to the speakers
        again. WirePlumber remembers nothing of ours."""
        def restored():
            g = Graph(self.pw)
            players = all(g.targets_of(node) == [SPEAKERS] and g.metadata_of(node) == self.baseline.metadata_of(node)
                          for _, node in self.players.values())
            return g if not g.ours() and not g.metadata_naming_us() and players else None
        try:
            wait_until("the graph as it was", restored)
        except AssertionError:
            g = Graph(self.pw)
            raise AssertionError("left behind: nodes %s, metadata %s (before: %s), players' targets %s" % (
                g.ours(), g.default_metadata, self.baseline.default_metadata,
                [g.targets_of(n) for _, n in self.players.values()]))
        remembered = os.path.join(self.pw.env["XDG_STATE_HOME"], "wireplumber", "restore-stream")
        if os.path.exists(remembered):
            with open(remembered) as f:
                self.test.assertNotIn(TAP_PREFIX, f.read())


class Capture:
    def __init__(self, proc):
        self.proc = proc
        self.stderr = Lines(proc.stderr)
        self.pcm = Bytes(proc.stdout)

    def ready(self):
        line = self.stderr.next(DEADLINE)
        if not line or not line.startswith("READY capture-system "):
            raise AssertionError("no readiness line: %r" % line)
        return line

    def levels(self, seconds=0.8):
        return levels(self.pcm.collect(seconds))

    def finish(self):
        code = self.proc.wait(timeout=DEADLINE)
        return code, self.stderr.rest()


def speaker_levels(recording, seconds=0.8):
    return levels(recording.collect(seconds))


HEARD, SILENT = (AMPLITUDE, AMPLITUDE), (0.0, 0.0)


class CaptureSystemOnPipeWire(unittest.TestCase):
    def assert_heard(self, measure, expected, what):
        """Levels as expected in one window, within the deadline: a loaded
        machine may start the audio late or drop a piece of it, but never
        lets a tone that must not be there into a window."""
        deadline = time.monotonic() + DEADLINE
        while True:
            got = measure()
            try:
                self.assert_levels(got, expected, what)
                return
            except AssertionError:
                if time.monotonic() > deadline or any(g > 0.02 for g, e in zip(got, expected) if not e):
                    raise

    def assert_levels(self, got, expected, what):
        # A tone heard is at its level, give or take a dropout of a loaded
        # machine; a tone not heard is not there at all, and a tone heard
        # twice is at twice its level.
        for g, e, f in zip(got, expected, (440, 1000)):
            ok = 0.45 * e <= g <= 1.3 * e if e else g < 0.02
            self.assertTrue(ok, "%s: %d Hz at %s, expected %s" % (what, f, g, e))

    def test_records_every_stream_but_the_excluded_process(self):
        stack = Stack(self)
        paplay = stack.players[1000][0]
        for args, expected in (((), HEARD), (("--exclude-pid", str(paplay.pid)), (AMPLITUDE, 0.0))):
            with self.subTest(args=args):
                c = stack.capture(*args)
                try:
                    self.assertEqual(c.ready(), "READY capture-system rate=48000 ch=2 srcCh=2 muteLocal=0")
                    self.assert_heard(c.levels, expected, "capture")
                finally:
                    c.proc.send_signal(signal.SIGINT)
                self.assertEqual(c.finish(), (0, []))
                stack.assert_graph_restored()

    def test_the_excluded_process_stands_for_its_children(self):
        # As a browser plays from its audio process: the parent is left out,
        # so is what its child plays.
        stack = Stack(self, players=False)
        stack.play("pw-play", 440)
        shell = stack.play("paplay", 1000, under_shell=True)
        c = stack.capture("--exclude-pid", str(shell.pid))
        try:
            self.assertEqual(c.ready(), "READY capture-system rate=48000 ch=2 srcCh=2 muteLocal=0")
            self.assert_heard(c.levels, (AMPLITUDE, 0.0), "capture")
        finally:
            c.proc.send_signal(signal.SIGINT)
        self.assertEqual(c.finish(), (0, []))
        stack.assert_graph_restored()

    def test_mute_local_keeps_tapped_streams_off_the_speakers_until_the_end(self):
        stack = Stack(self)
        speakers = stack.speakers()
        self.assert_heard(lambda: speaker_levels(speakers), HEARD, "speakers before")
        c = stack.capture("--mute-local")
        self.assertEqual(c.ready(), "READY capture-system rate=48000 ch=2 srcCh=2 muteLocal=1")
        # WirePlumber moves the streams shortly after the target is set.
        wait_until("the speakers silent", lambda: max(speaker_levels(speakers, 0.6)) < 0.02)
        self.assert_heard(c.levels, HEARD, "capture while muted")
        self.assert_levels(speaker_levels(speakers), SILENT, "speakers while muted")
        c.proc.send_signal(signal.SIGTERM)
        self.assertEqual(c.finish(), (0, []))
        stack.assert_graph_restored()
        self.assert_heard(lambda: speaker_levels(speakers), HEARD, "speakers after")

    def test_every_way_out_restores_the_graph(self):
        def reader_gone(stack, c):
            c.proc.stdout.close()
            return 0

        def signalled(signum):
            def end(stack, c):
                c.proc.send_signal(signum)
                return 0
            return end

        def engine_killed(stack, c):
            c.proc.kill()
            return -signal.SIGKILL

        def server_stopped(stack, c):
            stack.server.send_signal(signal.SIGTERM)
            stack.server.wait(timeout=DEADLINE)
            return None

        def server_killed(stack, c):
            stack.server.kill()
            stack.server.wait(timeout=DEADLINE)
            return None

        cases = (("SIGINT", signalled(signal.SIGINT)), ("SIGTERM", signalled(signal.SIGTERM)),
                 ("reader gone", reader_gone), ("engine killed", engine_killed),
                 ("server stopped", server_stopped), ("server killed", server_killed))
        for name, end in cases:
            with self.subTest(way=name):
                stack = Stack(self)
                before = Graph(stack.pw)
                c = stack.capture("--mute-local")
                c.ready()
                wait_until("streams moved", lambda: len(Graph(stack.pw).default_metadata) == 2)
                code = end(stack, c)
                stack.assert_graph_restored()
                after = Graph(stack.pw)
                self.assertEqual(sorted(after.nodes), sorted(before.nodes))
                self.assertEqual(sorted(after.links), sorted(before.links))
                if code is not None:
                    self.assertEqual(c.finish()[0], code)
                else:
                    c.proc.kill()  # the server went: the engine's end is not the question here
                self.doCleanups()

    def test_stream_started_later_is_heard(self):
        stack = Stack(self, players=False)
        stack.play("pw-play", 440)
        c = stack.capture()
        c.ready()
        self.assert_heard(c.levels, (AMPLITUDE, 0.0), "before")
        stack.play("paplay", 1000)
        self.assert_heard(c.levels, HEARD, "after")
        c.proc.send_signal(signal.SIGINT)
        self.assertEqual(c.finish(), (0, []))

    def test_default_sink_switched_asks_for_a_restart(self):
        stack = Stack(self)
        stack.pw.run(["pactl", "load-module", "module-null-sink", "sink_name=headphones"])
        c = stack.capture("--mute-local")
        c.ready()
        wait_until("streams moved", lambda: len(Graph(stack.pw).metadata_naming_us()) == 2)
        stack.pw.run(["pactl", "set-default-sink", "headphones"])
        self.assertEqual(c.finish(), (3, ["RESTART_NEEDED default-output-changed"]))
        # With the speakers the default again, the players go back to them.
        stack.pw.run(["pactl", "set-default-sink", SPEAKERS])
        stack.assert_graph_restored()

    def test_engine_streams_through_the_server_belong_to_the_engine(self):
        """play-mic into the speakers goes through the server's own stream;
        a capture hears it, and leaves it out with the play-mic's PID."""
        stack = Stack(self, players=False)
        player = stack.spawn([ENGINE, "play-mic", "--device-uid", SPEAKERS, "--rate", str(RATE), "--channels", "2"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        one = [int(AMPLITUDE * 32767 * math.sin(2 * math.pi * 440 * i / RATE)) for i in range(RATE // 100 * 10)]
        chunk = b"".join(struct.pack("<hh", v, v) for v in one)  # 100 ms, whole periods

        def feed():
            next_at = time.monotonic()
            try:
                while player.poll() is None:
                    player.stdin.write(chunk)
                    player.stdin.flush()
                    next_at += 0.1
                    time.sleep(max(0.0, next_at - time.monotonic()))
            except (OSError, ValueError):
                pass
        threading.Thread(target=feed, daemon=True).start()
        # How well play-mic itself keeps its stream fed on a loaded machine is
        # not the question here: heard is any clear level (a stream short of
        # frames every few cycles has none: its tone drifts off 440 Hz), left
        # out is none at all.
        for args, heard in (((), True), (("--exclude-pid", str(player.pid)), False)):
            with self.subTest(args=args):
                c = stack.capture(*args)
                try:
                    c.ready()
                    if heard:
                        wait_until("the play-mic tone captured", lambda: c.levels()[0] > 0.05)
                    else:
                        time.sleep(1.0)
                        self.assertLess(c.levels()[0], 0.02)
                finally:
                    c.proc.send_signal(signal.SIGINT)
                self.assertEqual(c.finish(), (0, []))

    def test_graph_rate_change_asks_for_a_restart(self):
        stack = Stack(self)
        c = stack.capture()
        c.ready()
        stack.pw.run(["pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"])
        self.assertEqual(c.finish(), (3, ["RESTART_NEEDED sample-rate-changed"]))
        stack.assert_graph_restored()


if __name__ == "__main__":
    ENGINE, SERVER = sys.argv[1:3]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
