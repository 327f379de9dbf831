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
the command, and beside it the send-command call alone, timed in a child
process that loads the library the engine finds (its D-Bus part: connect,
list, ask, pause).
"""

import argparse
import os
import statistics
import subprocess
import sys

from media_world import MediaWorld

CALL_TIMEOUT_MS = 250
# Run in a child with the world's environment: loads the library, calls the
# pause command once and prints how long the call took, in ms.
CALL_ONLY = """
import ctypes, sys, time
library = ctypes.CDLL(sys.argv[1])
library.MRMediaRemoteSendCommand.restype = ctypes.c_ubyte
start = time.monotonic()
answer = library.MRMediaRemoteSendCommand(1, None)
print("%d %.3f" % (answer, (time.monotonic() - start) * 1000))
"""


def library_beside(engine):
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "mediaremote",
                           "CMakeLists.txt")) as f:
        relative = next(line.split()[1] for line in f if "set(ORVANE_MEDIA_REMOTE_FROM_ENGINE" in line)
    return os.path.normpath(os.path.join(os.path.dirname(os.path.realpath(engine)), relative))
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
            times, calls = [], []
            for _ in range(args.runs):
                result, took = world.engine(args.engine, "pause-media")
                if result.stdout != b"OK\n":
                    sys.exit("%s: unexpected answer %r %r" % (name, result.stdout, result.stderr))
                times.append(took * 1000)
                call = subprocess.run([sys.executable, "-c", CALL_ONLY, library_beside(args.engine)], env=world.env,
                                      capture_output=True, text=True, timeout=20)
                answer, ms = call.stdout.split()
                if answer != "1":
                    sys.exit("%s: the library answered %s" % (name, answer))
                calls.append(float(ms))
        finally:
            world.close()
        for what, figures in (("whole run", times), ("call alone", calls)):
            figures.sort()
            print("%-14s %-10s runs %d  median %.1f ms  min %.1f  p90 %.1f  max %.1f" % (
                name, what, len(figures), statistics.median(figures), figures[0],
                figures[int(len(figures) * 0.9) - 1], figures[-1]))


if __name__ == "__main__":
    main()
