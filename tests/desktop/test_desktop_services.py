"""desktop-services under load and misuse: the pasteboard limit, test
controls, slow and silent clients, and the descriptor limit."""

import os
import socket
import struct
import sys
import time
import unittest

from desktop_world import ENGINE, DesktopWorld

ITEMS = b"\x04"  # the pasteboard-items request


def frame(payload):
    return struct.pack("<I", len(payload)) + payload


def runnable_share(pid, samples=100, interval=0.01):
    """How often the process is running or waiting for a core (state R):
    near 1 for one that spins, whatever the machine's load; near 0 for one
    that sleeps in poll."""
    runnable = 0
    for _ in range(samples):
        with open("/proc/%d/stat" % pid) as f:
            runnable += f.read().rsplit(")", 1)[1].split()[0] == "R"
        time.sleep(interval)
    return runnable / samples


class PasteboardLimitTest(unittest.TestCase):
    def test_appends_read_back_whole(self):
        world = DesktopWorld(self)
        parts = []
        for n in range(2):
            path = os.path.join(world.dir, "part%d" % n)
            parts.append(os.urandom(40 << 20))
            with open(path, "wb") as f:
                f.write(parts[-1])
            world.ctl("pasteboard-write", *(["--append"] if n else []), "public.data=@" + path)
        items = world.pasteboard()["items"]
        self.assertEqual(len(items), 2)
        self.assertTrue(items == [{"public.data": part} for part in parts], "the appended data did not come back")

    def test_writes_past_the_limit_are_refused(self):
        # 16 bytes per type and 8 per item count as well as names and data.
        world = DesktopWorld(self, "--pasteboard-limit", "1000")
        world.ctl("pasteboard-write", "t=" + "a" * 500)
        before = world.pasteboard()
        cases = [("--append", "t=" + "b" * 500), ("--append", "--item", "t=b", "--item", "t=" + "c" * 450)]
        for args in cases:
            with self.subTest(args=args[:3]):
                result = world.ctl("pasteboard-write", *args, check=False)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"refused", result.stderr)
                self.assertEqual(world.pasteboard(), before)
        # What fits is taken: 8 + 1 + 447 + 16 more bytes make 1000.
        world.ctl("pasteboard-write", "--append", "t=" + "d" * 447)
        self.assertEqual(len(world.pasteboard()["items"]), 2)

    def test_limit_option_is_checked(self):
        import subprocess
        from desktop_world import DAEMON
        for value in ("1073741825", "-1", "lots", ""):
            result = subprocess.run([DAEMON, "--socket", "/nonexistent/s", "--pasteboard-limit", value],
                                    capture_output=True, timeout=10)
            self.assertEqual(result.returncode, 1, value)
            self.assertIn(b"usage", result.stderr)


class TestControlsTest(unittest.TestCase):
    def test_controls_need_the_option(self):
        world = DesktopWorld(self, controls=False)
        engine = os.path.realpath(ENGINE)
        for args in (("trust", "grant", engine), ("trust", "list"), ("prompts",), ("fail-events", "on"),
                     ("fail-pasteboard-read", "on"), ("fail-pasteboard-write", "on")):
            with self.subTest(args=args):
                result = world.ctl(*args, check=False)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"refused", result.stderr)
        result = world.ctl("focus-recorder", "--log", os.path.join(world.dir, "log"), check=False)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(world.engine("check-accessibility").stdout, b'{"granted":false}\n')
        self.assertEqual(world.engine("type-text", stdin=b"x").returncode, 3)
        # What every program may do still works.
        world.ctl("pasteboard-write", "public.utf8-plain-text=plain")
        self.assertEqual(world.ctl("pasteboard-text").stdout, b"plain")


class FloodTest(unittest.TestCase):
    def connect(self, world):
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(conn.close)
        conn.connect(world.socket)
        return conn

    def test_slow_readers_do_not_stall_others(self):
        world = DesktopWorld(self)
        big = os.path.join(world.dir, "big")
        with open(big, "wb") as f:
            f.write(os.urandom(30 << 20))
        world.ctl("pasteboard-write", "public.data=@" + big)
        readers = [self.connect(world) for _ in range(8)]
        for conn in readers:
            conn.sendall(frame(ITEMS))
        time.sleep(0.2)
        # Each answer fails after 3 s of silence from the daemon.
        for args in (("ping",), ("pasteboard-write", "--append", "t=small"), ("trust", "list")):
            self.assertEqual(world.ctl(*args, check=False).returncode, 0, args)
        # The readers that never read are dropped once their answer has been
        # stalled for the transfer time-out (10 s): their streams end short.
        time.sleep(12)
        for conn in readers:
            conn.settimeout(15)
            got = 0
            while True:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    break
                got += len(chunk)
            self.assertLess(got, 30 << 20)

    def test_silent_connection_is_closed(self):
        world = DesktopWorld(self)
        conn = self.connect(world)
        conn.settimeout(15)
        start = time.monotonic()
        self.assertEqual(conn.recv(1), b"")
        self.assertLess(time.monotonic() - start, 14)

    def test_descriptor_limit_does_not_spin(self):
        world = DesktopWorld(self, max_files=24)
        conns = [self.connect(world) for _ in range(40)]  # more than it may open
        time.sleep(0.3)
        self.assertLess(runnable_share(world.daemon.pid), 0.5, "the daemon spun at its descriptor limit")
        for conn in conns:
            conn.close()
        deadline = time.monotonic() + 10
        while world.ctl("ping", check=False).returncode != 0:
            self.assertLess(time.monotonic(), deadline, "the daemon never served again")
            time.sleep(0.2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
