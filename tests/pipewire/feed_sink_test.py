#!/usr/bin/env python3
"""The virtual microphone's feed sink is never the desktop's output: beside a
sink that names no priority (a null sink loaded with pactl) WirePlumber keeps
that one as the default, and when the last other sink goes the feed sink
leaves the graph with it (at once, as the sink goes), so no default and no
playing stream stays in it, nor beside WirePlumber's fallback sink ("Dummy
Output", which it would take turns with); it comes back with the next sink
and takes a stream aimed at it.

Usage: feed_sink_test.py AUDIO_SERVER ENGINE HAL_WATCH PLUGINS_DIR
"""
import sys
import time
import unittest

import pw_harness as h
from support.private_pipewire import SPEAKERS

TOOLS = None
FEED = h.UID + ".sink"


class FeedSinkTest(unittest.TestCase):
    def setUp(self):
        self.pw, self.server = h.graph_with_server(self, TOOLS)
        # Every value the default sink takes, as WirePlumber writes it.
        # Line-buffered: a pipe would hold its lines back.
        self.watch = h.Process(["stdbuf", "-oL", "pw-metadata", "--monitor", "--name", "default"], self.pw.env)
        self.watch.__enter__()
        self.addCleanup(self.watch.__exit__, None, None, None)
        self.lines = h.Lines(self.watch.proc.stdout)

    def sinks(self):
        return [line.split("\t")[1] for line in
                self.pw.run(["pactl", "list", "short", "sinks"]).stdout.splitlines() if "\t" in line]

    def wait_for(self, what, check, seconds=10.0):
        deadline = time.monotonic() + seconds
        while not check():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    def default_sink(self):
        return self.pw.run(["pactl", "get-default-sink"]).stdout.strip()

    def links_into_feed(self):
        out = self.pw.run(["pw-link", "--links", "--input"]).stdout
        return [line for line in out.splitlines() if line.startswith(FEED + ":")]

    def test_never_the_desktops_output(self):
        self.wait_for("the feed sink published", lambda: FEED in self.sinks())
        plain = self.pw.run(["pactl", "load-module", "module-null-sink", "sink_name=plain"]).stdout.strip()
        self.wait_for("the null sink listed", lambda: "plain" in self.sinks())
        # The stand-in speakers go: beside ours only a sink without a priority.
        speakers = [i for i, props in h.pw_nodes(self.pw) if props.get("node.name") == SPEAKERS]
        self.pw.run(["pw-cli", "destroy", str(speakers[0])])
        self.wait_for("the null sink as the default", lambda: self.default_sink() == "plain")

        # Music plays into the default; then its sink goes away, the last but ours.
        zero = open("/dev/zero", "rb")
        self.addCleanup(zero.close)
        with h.Process(["pacat", "--playback", "--raw", "--client-name=music", "--stream-name=music"],
                       self.pw.env, stdin=zero) as music:
            self.assertIsNone(music.proc.poll())
            self.wait_for("music linked", lambda: any(
                "music" in line for line in self.pw.run(["pw-link", "--links"]).stdout.splitlines()))
            # Beside a sink without a priority ours was never the default.
            before = self.default_sinks_seen()
            self.assertIn('"plain"', before[-1])
            self.assertFalse([line for line in before if FEED in line], "\n".join(before))
            self.pw.run(["pactl", "unload-module", plain])
            self.wait_for("the feed sink withdrawn", lambda: FEED not in self.sinks())
            time.sleep(0.3)  # what the monitor had been told before, read
            withdrawn = len(self.default_sinks_seen())
            # WirePlumber's fallback sink comes after a second, alone: the
            # two never take turns.
            self.wait_for("WirePlumber's fallback sink as the default",
                          lambda: self.default_sink() == "auto_null")
            changes = self.lines.text().count("default.audio.sink")
            time.sleep(2.0)
            self.assertEqual(self.lines.text().count("default.audio.sink"), changes, self.lines.text())
            self.assertEqual(self.sinks(), ["auto_null"])
            self.assertEqual(self.links_into_feed(), [])

            # A sink comes: ours with it, and still not the default.
            self.pw.run(["pactl", "load-module", "module-null-sink", "sink_name=later"])
            self.wait_for("the feed sink back", lambda: FEED in self.sinks())
            self.wait_for("the new sink as the default", lambda: self.default_sink() == "later")
            self.assertNotIn("music", "\n".join(self.links_into_feed()))

        # Aimed at, it takes a stream.
        with h.Process(["pacat", "--playback", "--raw", "--device=" + FEED, "--client-name=aimed"],
                       self.pw.env, stdin=zero):
            self.wait_for("the aimed stream linked into the feed sink", lambda: self.links_into_feed())

        # Once withdrawn, ours was never the default again. (In the moment
        # the last sink goes, WirePlumber may have synced before the feed
        # sink's node is gone: see docs/audio-server.md.)
        seen = self.default_sinks_seen()
        self.assertFalse([line for line in seen[withdrawn:] if FEED in line], "\n".join(seen))

    def default_sinks_seen(self):
        return [line for line in self.lines.text().splitlines() if "default.audio.sink" in line and "update" in line]


if __name__ == "__main__":
    TOOLS = h.Tools(*sys.argv[1:5])
    unittest.main(argv=sys.argv[:1] + sys.argv[5:])
