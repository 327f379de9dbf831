#!/usr/bin/env python3
"""Whole-process duration of `orvane-audio-engine pause-media` against fake
MPRIS players on a private session bus, beside the players' call time-out.

  bench_pause_media.py ENGINE [--runs N]

Worlds:
  four-one-hung  playing, paused, cannot pause, never answers: the answer is
                 certain once the playing player has paused.
  none-playing   paused and never answers: nothing known to play, so
                 the answer waits for the silent player's time-out.
Each figure is the engine's whole run, including its fixed 85 ms pause after
the command.
"""

import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "media_remote"))
from media_world import MediaWorld  # noqa: E402

CALL_TIMEOUT_MS = 250
WORLDS = {
    "four-one-hung": [("a", "playing"), ("b", "paused"), ("c", "cannot-pause"), ("d", "hung")],
    "none-playing": [("b", "paused"), ("d", "hung")],
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engine")
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()
    print("call time-out %d ms; goal for four-one-hung: <= %d ms" % (CALL_TIMEOUT_MS, CALL_TIMEOUT_MS + 50))
    for name, players in WORLDS.items():
        world = MediaWorld()
        try:
            for suffix, behaviour in players:
                world.add_player(suffix, behaviour)
            times = []
            for _ in range(args.runs):
                result, took = world.engine(args.engine, "pause-media")
                if result.stdout != b"OK\n":
                    sys.exit("%s: unexpected answer %r %r" % (name, result.stdout, result.stderr))
                times.append(took * 1000)
        finally:
            world.close()
        times.sort()
        print("%-14s runs %d  median %.1f ms  min %.1f  p90 %.1f  max %.1f" % (
            name, len(times), statistics.median(times), times[0], times[int(len(times) * 0.9) - 1], times[-1]))


if __name__ == "__main__":
    main()
