#!/usr/bin/env python3
"""A well-behaved play-mic -> capture-device pair on the virtual microphone
keeps its audio while another client hammers the audio server with random,
malformed and abandoned requests, connections and streams.

Usage: hammered_pair_test.py AUDIO_SERVER ENGINE CONTROL PLUGINS_DIR
"""
import sys
import unittest

import hammered_pair
import vmic_harness as vm

TOOLS = vm.Tools(*sys.argv[1:5]) if len(sys.argv) >= 5 else None
SECONDS = 20.0
LOAD_TOLERANCE = 0.02  # of the played frames


class HammeredPair(unittest.TestCase):
    def test_pair_keeps_its_audio_while_another_client_hammers(self):
        figures, summary, _ = hammered_pair.run(TOOLS, SECONDS, ["--seed", "18"])
        self.assertIsNotNone(figures, "nothing came back; " + summary)
        print("%s; pair: %d frames, %d discontinuities" % (summary, figures["frames"], figures["discontinuities"]))
        self.assertGreater(figures["frames"], hammered_pair.RATE * SECONDS * 0.95, "the capture lost its end")
        # On an idle machine none; a loaded two-core machine alone costs the
        # pair a few cycles now and then (bench/audio_server/flood_bench.py
        # gives the exact figure). An audio path that waits on request
        # handling loses whole seconds.
        self.assertLess(figures["discontinuities"], figures["frames"] * LOAD_TOLERANCE,
                        "the pair lost audio while another client misbehaved")
        self.assertEqual(figures["channel_mismatches"], 0)


if __name__ == "__main__":
    if TOOLS is None:
        raise SystemExit(__doc__)
    unittest.main(argv=sys.argv[:1], verbosity=2)
