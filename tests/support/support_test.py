#!/usr/bin/env python3
"""The support package's own faults, each of which every test using it would
inherit: a display that does not answer is replaced, a service that never
becomes ready is reported with its log and leaves no folder, one entered
after its start is not started twice (the first left running), stopping a
process with a group of its own ends what it forked, and a line that never
comes is given up at the stream's end, not at the deadline."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from support import xvfb
from support.audio_server import AudioServer, AudioServerError
from support.processes import Lines, start, stop
from support.session_bus import SessionBus


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


class StartersTest(unittest.TestCase):
    @unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdpyinfo"), "needs Xvfb and xdpyinfo")
    def test_a_display_that_does_not_answer_is_replaced(self):
        tried = []
        answers = xvfb.Xvfb._answers

        def first_one_silent(server):
            tried.append(server.proc.pid)
            return len(tried) > 1 and answers(server)

        xvfb.Xvfb._answers = first_one_silent
        try:
            display = xvfb.Xvfb("320x240x24")
        finally:
            xvfb.Xvfb._answers = answers
        self.addCleanup(display.close)
        self.assertEqual(len(tried), 2)
        self.assertFalse(alive(tried[0]), "the silent server was left running")
        self.assertEqual(subprocess.run(["xdpyinfo"], env=dict(os.environ, DISPLAY=display.display),
                                        capture_output=True, timeout=10).returncode, 0)

    def test_a_server_that_never_gets_ready_is_reported_with_its_log(self):
        fake = os.path.join(tempfile.mkdtemp(prefix="support-test-"), "audio-server")
        self.addCleanup(shutil.rmtree, os.path.dirname(fake), True)
        with open(fake, "w") as f:
            f.write("#!/bin/sh\necho 'no world for you' >&2\nexit 3\n")
        os.chmod(fake, 0o755)
        server = AudioServer(fake, world={"devices": []})
        with self.assertRaises(AudioServerError) as raised:
            server.start()
        self.assertIn("no world for you", str(raised.exception))
        self.assertFalse(os.path.exists(server.dir), "the server's folder was left behind")

    def test_a_started_server_is_entered_not_started_again(self):
        fake = os.path.join(tempfile.mkdtemp(prefix="support-test-"), "audio-server")
        self.addCleanup(shutil.rmtree, os.path.dirname(fake), True)
        with open(fake, "w") as f:
            # Ready at once on the descriptor after --ready-fd, then waits.
            f.write('#!/bin/sh\nwhile [ "$1" != --ready-fd ]; do shift; done\n'
                    'echo ready >&"$2"\nexec sleep 60\n')
        os.chmod(fake, 0o755)
        server = AudioServer(fake)
        server.start()
        first = server.proc
        with server:
            self.assertIs(server.proc, first)
            with self.assertRaises(AudioServerError):
                server.start()
        self.assertFalse(alive(first.pid))

    @unittest.skipUnless(shutil.which("dbus-daemon"), "needs dbus-daemon")
    def test_a_session_bus_answers_and_leaves_nothing(self):
        bus = SessionBus()
        folder, pid = bus.folder, bus.pid
        try:
            names = subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o",
                                    "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.ListNames"],
                                   env=bus.env(), capture_output=True, text=True, timeout=10)
            self.assertIn("org.freedesktop.DBus", names.stdout, names.stderr)
        finally:
            bus.close()
        self.assertFalse(alive(pid))
        self.assertFalse(os.path.exists(folder))

    def test_stopping_a_group_ends_what_it_forked(self):
        proc = start(["sh", "-c", "sleep 60 & echo $!; wait"], own_group=True, stdout=subprocess.PIPE)
        child = int(proc.stdout.readline())
        stop(proc)
        deadline = time.monotonic() + 5
        while alive(child) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertFalse(alive(child), "the forked child outlived its group's stop")

    def test_a_line_that_never_comes_is_given_up_at_the_streams_end(self):
        proc = subprocess.Popen([sys.executable, "-c", "print('one')"], stdout=subprocess.PIPE)
        self.addCleanup(stop, proc)
        lines = Lines(proc.stdout)
        began = time.monotonic()
        self.assertEqual(lines.wait_for("two", 30), 0)
        self.assertLess(time.monotonic() - began, 10, "waited for the deadline after the stream ended")
        self.assertEqual(lines.lines, ["one"])


if __name__ == "__main__":
    unittest.main()
