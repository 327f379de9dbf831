"""End to end: orvane-audio-engine's pause-media through this system's
media-remote library, against fake MPRIS players on a private session bus.

The engine's path comes from the environment that CTest sets: ORVANE_ENGINE.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from media_world import MediaWorld

ENGINE = os.environ.get("ORVANE_ENGINE", "")
# What each call to a player may take (the library's time-out), in seconds.
CALL_TIMEOUT = 0.25

OK = (0, b"OK\n", b"")
FAILED = (3, b"", b"MEDIAREMOTE_PAUSE_FAILED\n")
UNAVAILABLE = (2, b"", b"MEDIAREMOTE_UNAVAILABLE\n")


class PauseMediaPlayersTest(unittest.TestCase):
    def world(self, *players):
        world = MediaWorld()
        self.addCleanup(world.close)
        for suffix, behaviour in players:
            world.add_player(suffix, behaviour)
        return world

    def outcome(self, world, env=None):
        result, _ = world.engine(ENGINE, "pause-media", env=env)
        return (result.returncode, result.stdout, result.stderr)

    def paused(self, world):
        return sorted(s for s, m, _ in world.calls() if m == "Pause")

    def test_only_playing_players_that_can_pause_get_pause(self):
        cases = [
            # players, outcome, players sent Pause
            ([], OK, []),
            ([("a", "playing"), ("b", "paused"), ("c", "cannot-pause"), ("d", "hung")], OK, ["a"]),
            ([("a", "playing"), ("b", "playing")], OK, ["a", "b"]),
            ([("b", "paused")], OK, []),
            ([("c", "cannot-pause")], FAILED, []),
            ([("r", "refuses")], FAILED, ["r"]),
            ([("r", "refuses"), ("a", "playing")], OK, ["a", "r"]),
            ([("s", "hangs-on-pause"), ("b", "paused")], FAILED, ["s"]),
        ]
        for players, expected, paused in cases:
            with self.subTest(players=players):
                world = self.world(*players)
                self.assertEqual(self.outcome(world), expected)
                self.assertEqual(self.paused(world), paused)
                asked = sorted(s for s, m, _ in world.calls() if m == "GetAll")
                self.assertEqual(asked, sorted(s for s, _ in players))

    def test_hung_players_are_waited_for_in_parallel(self):
        # Nothing is playing, so the answer waits for both silent players: each
        # is asked at once, not after the other's time-out.
        world = self.world(("h1", "hung"), ("b", "paused"), ("h2", "hung"))
        result, took = world.engine(ENGINE, "pause-media")
        self.assertEqual((result.returncode, result.stdout, result.stderr), OK)
        asked = {s: t for s, m, t in world.calls() if m == "GetAll"}
        self.assertEqual(sorted(asked), ["b", "h1", "h2"])
        self.assertLess(abs(asked["h1"] - asked["h2"]), CALL_TIMEOUT / 2)
        # At least the time-out (the answer waits for it) and the pause after it.
        self.assertGreaterEqual(took, CALL_TIMEOUT + 0.085)

    def test_session_bus_found_in_the_runtime_folder(self):
        world = self.world(("a", "playing"))
        env = dict(world.env)
        del env["DBUS_SESSION_BUS_ADDRESS"]
        self.assertEqual(self.outcome(world, env), OK)
        self.assertEqual(self.paused(world), ["a"])


class PauseMediaNoServiceTest(unittest.TestCase):
    def test_no_session_bus_is_unavailable(self):
        runtime = tempfile.mkdtemp(prefix="media-")
        self.addCleanup(shutil.rmtree, runtime, True)
        base = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY")}
        for extra in ({"XDG_RUNTIME_DIR": runtime},
                      {"XDG_RUNTIME_DIR": runtime, "DBUS_SESSION_BUS_ADDRESS": "unix:path=%s/gone" % runtime},
                      {}):
            with self.subTest(env=extra):
                env = dict(base, **extra)
                if not extra:
                    env.pop("XDG_RUNTIME_DIR", None)
                result = subprocess.run([ENGINE, "pause-media"], capture_output=True, env=env, timeout=20)
                self.assertEqual((result.returncode, result.stdout, result.stderr), UNAVAILABLE)

    def test_engine_without_its_library_is_unavailable(self):
        # The engine looks for the library from its own directory only: a copy
        # elsewhere, even with a session bus, has none.
        folder = tempfile.mkdtemp(prefix="media-")
        self.addCleanup(shutil.rmtree, folder, True)
        engine = os.path.join(folder, "orvane-audio-engine")
        shutil.copy2(os.path.realpath(ENGINE), engine)
        world = MediaWorld()
        self.addCleanup(world.close)
        result, _ = world.engine(engine, "pause-media")
        self.assertEqual((result.returncode, result.stdout, result.stderr), UNAVAILABLE)


if __name__ == "__main__":
    unittest.main()
