#!/usr/bin/env python3
"""scripts/start-audio.sh with the socket's folder in every state another
user could have left it in: the script refuses with exit code 1 and one line
naming the fault, writes nothing and follows no link; a fresh folder is made
private and the server runs there.

usage: start_audio_test.py BUILD_DIR
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.path.abspath(sys.argv.pop(1))
SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "start-audio.sh")
NOBODY = 65534


def run_script(socket):
    env = dict(os.environ, AUDIO_SERVER_SOCKET=socket)
    return subprocess.run(["bash", SCRIPT, BUILD], env=env, capture_output=True, timeout=60,
                          stdin=subprocess.DEVNULL)


class StartAudio(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="start-audio-")
        os.chmod(self.tmp, 0o755)  # as /tmp: others may look inside
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # What a symbolic link would make the script overwrite.
        self.victim = os.path.join(self.tmp, "victim.txt")
        with open(self.victim, "w") as f:
            f.write("precious\n")

    def assert_untouched(self):
        with open(self.victim) as f:
            self.assertEqual(f.read(), "precious\n")

    def test_folders_not_made_private_by_this_user_are_refused(self):
        def other_users(folder):
            os.mkdir(folder, 0o777)
            os.chmod(folder, 0o777)
            os.symlink(self.victim, os.path.join(folder, "server.log"))
            os.chown(folder, NOBODY, NOBODY)

        def open_to_others(folder):
            os.mkdir(folder)
            os.chmod(folder, 0o755)
            os.symlink(self.victim, os.path.join(folder, "server.log"))

        def a_link(folder):
            target = os.path.join(self.tmp, "elsewhere")
            os.mkdir(target, 0o700)
            os.symlink(target, folder)

        def a_file(folder):
            with open(folder, "w") as f:
                f.write("not a folder\n")

        cases = [("another user's folder with a planted link", other_users, "belongs to another user"),
                 ("a folder others may enter", open_to_others, "mode 755"),
                 ("a symbolic link to a folder", a_link, "symbolic link"),
                 ("a file", a_file, "not a folder")]
        for name, make, fault in cases:
            with self.subTest(name):
                folder = os.path.join(self.tmp, "orvane-audio-" + name.replace(" ", "-"))
                make(folder)
                p = run_script(os.path.join(folder, "server.sock"))
                self.assertEqual(p.returncode, 1, p.stderr)
                err = p.stderr.decode()
                self.assertIn(fault, err)
                self.assertNotIn("audio server running", err)
                self.assertFalse(os.path.exists(os.path.join(folder, "server.sock")))
                self.assert_untouched()

    def test_a_fresh_folder_is_made_private_and_the_server_runs_there(self):
        folder = os.path.join(self.tmp, "orvane-audio-fresh")
        socket = os.path.join(folder, "server.sock")
        p = run_script(socket)
        pid = None
        try:
            err = p.stderr.decode()
            self.assertEqual(p.returncode, 0, err)
            self.assertIn("audio server running", err)
            pid = int(err.split("(pid ")[1].split(")")[0])
            self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
            self.assertTrue(os.path.exists(socket))
            # A second start finds it running and writes nothing.
            again = run_script(socket)
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertIn("already running", again.stderr.decode())
        finally:
            if pid:
                os.kill(pid, signal.SIGTERM)
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline and os.path.exists(socket):
                    time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
