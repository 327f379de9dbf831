"""End to end: orvane-audio-engine's desktop commands against a private
desktop-services daemon and a recording focused application."""

import os
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

from desktop_world import COMMAND, DAEMON, ENGINE, KEY_RETURN, KEY_V, DesktopWorld
from support.processes import read_line, stop

TEXT = "héllo 世界\n".encode()
# What type-text puts on the pasteboard: the text, marked for clipboard managers to skip.
PASTED = {"public.utf8-plain-text": TEXT, "x-kde-passwordManagerHint": b"secret", "application/x-copyq-hidden": b"1"}
PASTE = [(KEY_V, True, COMMAND), (KEY_V, False, COMMAND)]


def ms(ns):
    return ns / 1e6


class TypeTextPasteTest(unittest.TestCase):
    def setUp(self):
        self.world = DesktopWorld(self)
        self.world.grant_engine()
        self.world.start_recorder()

    def test_send_modes(self):
        cases = [
            ((), [(KEY_RETURN, True, 0), (KEY_RETURN, False, 0)]),
            (("--send-mode", "enter"), [(KEY_RETURN, True, 0), (KEY_RETURN, False, 0)]),
            (("--send-mode", "cmd_enter"), [(KEY_RETURN, True, COMMAND), (KEY_RETURN, False, COMMAND)]),
            (("--send-mode", "Enter"), []),
            (("--send-mode", "paste"), []),
            (("--send-mode", ""), []),
        ]
        for options, after in cases:
            with self.subTest(options=options):
                os.truncate(self.world.recorder_log, 0)
                result = self.world.engine("type-text", *options, stdin=TEXT)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
                log = self.world.recorded()
                self.assertEqual(self.world.keys(), PASTE + after)
                pastes = [e["paste"] for e in log if "paste" in e]
                self.assertEqual(pastes, [TEXT.decode()])
                keys = [e for e in log if "key" in e]
                self.assertGreaterEqual(ms(keys[1]["t_ns"] - keys[0]["t_ns"]), 12)
                if after:
                    self.assertGreaterEqual(ms(keys[2]["t_ns"] - keys[1]["t_ns"]), 85)
                    self.assertGreaterEqual(ms(keys[3]["t_ns"] - keys[2]["t_ns"]), 12)

    def test_whitespace_alone_is_text(self):
        for text in (b" ", b"\n"):
            with self.subTest(text=text):
                os.truncate(self.world.recorder_log, 0)
                result = self.world.engine("type-text", "--send-mode", "none", stdin=text)
                self.assertEqual((result.returncode, result.stdout), (0, b"OK\n"))
                pastes = [e["paste"] for e in self.world.recorded() if "paste" in e]
                self.assertEqual(pastes, [text.decode()])


class TypeTextFailureTest(unittest.TestCase):
    def setUp(self):
        self.world = DesktopWorld(self)
        self.recorder = self.world.start_recorder()
        self.world.ctl("pasteboard-write", "public.utf8-plain-text=mine")

    def assert_untouched(self, before):
        self.assertEqual(self.world.pasteboard(), before)
        self.assertEqual(self.world.keys(), [])

    def test_empty_or_undecodable_input(self):
        self.world.grant_engine()
        before = self.world.pasteboard()
        cases = [b"", b"\xff", b"abc\xc0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"ok\xe4\xb8"]
        for stdin in cases:
            with self.subTest(stdin=stdin):
                result = self.world.engine("type-text", stdin=stdin)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (4, b"", b"EMPTY_TEXT\n"))
                self.assert_untouched(before)

    def test_not_trusted_exits_before_reading_input(self):
        before = self.world.pasteboard()
        # Standard input stays open and empty: reading it would hang the engine.
        proc = subprocess.Popen([ENGINE, "type-text"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.world.env)
        self.addCleanup(stop, proc)
        try:
            proc.wait(timeout=10)
        finally:
            proc.stdin.close()
        out, err = proc.stdout.read(), proc.stderr.read()
        self.assertEqual((proc.returncode, out, err), (3, b"", b"ACCESSIBILITY_DENIED\n"))
        self.assert_untouched(before)

    def test_revoked_trust_is_denied(self):
        self.world.grant_engine()
        self.world.ctl("trust", "revoke", os.path.realpath(ENGINE))
        result = self.world.engine("type-text", stdin=TEXT)
        self.assertEqual((result.returncode, result.stderr), (3, b"ACCESSIBILITY_DENIED\n"))

    def test_key_event_that_cannot_be_made_leaves_text(self):
        self.world.grant_engine()
        self.world.ctl("fail-events", "on")
        result = self.world.engine("type-text", stdin=TEXT)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (5, b"", b"CGEvent Cmd+V failed\n"))
        self.assertEqual(self.world.pasteboard()["items"], [PASTED])
        self.assertEqual(self.world.keys(), [])

    def test_paste_nobody_fetched_leaves_the_text(self):
        # No focused application: the paste key goes nowhere and nothing reads the text.
        stop(self.recorder)
        self.world.grant_engine()
        for mode in ("enter", "none"):
            with self.subTest(mode=mode):
                result = self.world.engine("type-text", "--send-mode", mode, stdin=TEXT)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (8, b"", b"PASTE_NOT_TAKEN\n"))
                self.assertEqual(self.world.pasteboard()["items"], [PASTED])


class PasteboardRestoreTest(unittest.TestCase):
    def setUp(self):
        self.world = DesktopWorld(self)
        self.world.grant_engine()

    def test_image_and_file_reference_come_back(self):
        self.world.start_recorder()
        image = os.path.join(self.world.dir, "shot.png")
        with open(image, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + bytes(range(256)))
        url = "file://" + image
        self.world.ctl("pasteboard-write", "--item", "public.png=@" + image, "public.tiff=@" + image,
                       "--item", "public.file-url=" + url, "public.utf8-plain-text=" + url)
        before = self.world.pasteboard()["items"]
        result = self.world.engine("type-text", stdin=TEXT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([e["paste"] for e in self.world.recorded() if "paste" in e], [TEXT.decode()])
        self.assertEqual(self.world.pasteboard()["items"], before)
        self.assertEqual(len(before), 2)

    def test_empty_pasteboard_is_empty_again(self):
        self.world.start_recorder()
        self.world.ctl("pasteboard-clear")
        result = self.world.engine("type-text", stdin=TEXT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([e["paste"] for e in self.world.recorded() if "paste" in e], [TEXT.decode()])
        self.assertEqual(self.world.pasteboard()["items"], [])

    def test_newer_content_written_during_the_pause_wins(self):
        for mode in ("none", "enter"):
            with self.subTest(mode=mode):
                world = DesktopWorld(self)
                world.grant_engine()
                # Inside the last pause: it starts 12 ms after the paste without
                # Return, and 12 + 85 + 12 ms after it with Return.
                delay = "100" if mode == "none" else "180"
                world.start_recorder("--write-after-paste", "newer", "--write-delay-ms", delay)
                world.ctl("pasteboard-write", "public.utf8-plain-text=older")
                result = world.engine("type-text", "--send-mode", mode, stdin=TEXT)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(world.pasteboard()["items"], [{"public.utf8-plain-text": b"newer"}])
                log = world.recorded()
                self.assertEqual([e["paste"] for e in log if "paste" in e], [TEXT.decode()])
                self.assertEqual([e["wrote"] for e in log if "wrote" in e], ["newer"])


class PasteboardSafetyTest(unittest.TestCase):
    """type-text never loses the user's contents: contents of any size come
    back whole, an unreadable pasteboard is left alone, and a text that did
    not reach the pasteboard is never pasted."""

    def world(self, *options):
        world = DesktopWorld(self, *options)
        world.grant_engine()
        world.start_recorder()
        return world

    def test_contents_beyond_64_mib_come_back_whole(self):
        world = self.world()
        big = os.path.join(world.dir, "big")
        with open(big, "wb") as f:
            f.write(os.urandom(70 << 20))
        world.ctl("pasteboard-write", "--item", "public.utf8-plain-text=@" + big, "public.html=<p>big</p>",
                  "--item", "public.png=\x89PNG")
        before = world.pasteboard()["items"]
        result = world.engine("type-text", stdin=TEXT, timeout=120)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
        self.assertEqual([e["paste"] for e in world.recorded() if "paste" in e], [TEXT.decode()])
        after = world.pasteboard()["items"]
        self.assertEqual(len(after), 2)
        self.assertTrue(after == before, "the 70 MiB contents did not come back whole")

    def test_unreadable_pasteboard_is_left_alone(self):
        world = self.world()
        world.ctl("pasteboard-write", "public.utf8-plain-text=mine")
        before = world.pasteboard()
        world.ctl("fail-pasteboard-read", "on")
        result = world.engine("type-text", stdin=TEXT)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (6, b"", b"PASTEBOARD_SNAPSHOT_FAILED\n"))
        world.ctl("fail-pasteboard-read", "off")
        self.assertEqual(world.pasteboard(), before)
        self.assertEqual(world.keys(), [])

    def test_text_that_cannot_be_written_is_not_pasted(self):
        # A pasteboard refusing every write, and one whose limit the text
        # passes (cleared, then the text refused: the user's contents return).
        cases = [((), ("fail-pasteboard-write", "on"), TEXT),
                 (("--pasteboard-limit", "4096"), None, "长".encode() * 3000)]
        for options, switch, text in cases:
            with self.subTest(options=options, switch=switch):
                world = self.world(*options)
                world.ctl("pasteboard-write", "public.utf8-plain-text=mine", "public.html=<b>mine</b>")
                before = world.pasteboard()["items"]
                if switch:
                    world.ctl(*switch)
                result = world.engine("type-text", stdin=text)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (7, b"", b"PASTEBOARD_WRITE_FAILED\n"))
                self.assertEqual(world.keys(), [])
                self.assertEqual(world.pasteboard()["items"], before)


class AccessibilityCheckTest(unittest.TestCase):
    def test_answer_and_recorded_prompt(self):
        world = DesktopWorld(self)
        engine = os.path.realpath(ENGINE)
        cases = [
            ((), False), (("--prompt",), True), (("--prompt", "--prompt"), True),
            (("--prompt", "--rate", "44100"), True), (("--rate", "--prompt"), True),
        ]
        for trusted in (False, True):
            world.ctl("trust", "grant" if trusted else "revoke", engine)
            for options, prompt in cases:
                with self.subTest(trusted=trusted, options=options):
                    before = world.ctl("prompts").stdout.decode().splitlines()
                    result = world.engine("check-accessibility", *options)
                    expected = b'{"granted":true}\n' if trusted else b'{"granted":false}\n'
                    self.assertEqual((result.returncode, result.stdout, result.stderr), (0, expected, b""))
                    after = world.ctl("prompts").stdout.decode().splitlines()
                    new = [line.split(" ", 1)[1] for line in after[len(before):]]
                    self.assertEqual(new, [engine] if prompt and not trusted else [])

    def test_without_desktop_services(self):
        """The answers stay those of a missing permission; one line before
        them says that no daemon answers, and why."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        missing = os.path.join(folder, "none.sock")
        stale = os.path.join(folder, "stale.sock")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.bind(stale)  # a socket file nobody listens on, as a crashed daemon leaves it
        for path, reason in ((missing, b"No such file or directory"), (stale, b"Connection refused")):
            env = dict(os.environ, DESKTOP_SERVICES_SOCKET=path)
            line = b"desktop services not running: no desktop services at %s (%s)\n" % (path.encode(), reason)
            for options in ((), ("--prompt",)):
                result = subprocess.run([ENGINE, "check-accessibility", *options], capture_output=True, env=env,
                                        timeout=10)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b'{"granted":false}\n', line))
            result = subprocess.run([ENGINE, "type-text"], input=TEXT, capture_output=True, env=env, timeout=10)
            self.assertEqual((result.returncode, result.stdout, result.stderr),
                             (3, b"", line + b"ACCESSIBILITY_DENIED\n"))


class PauseMediaTest(unittest.TestCase):
    def test_no_session_bus(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")}
        result = subprocess.run([ENGINE, "pause-media"], capture_output=True, env=env, timeout=10)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (2, b"", b"MEDIAREMOTE_UNAVAILABLE\n"))


class DesktopServicesStartTest(unittest.TestCase):
    def test_refuses_unsafe_or_taken_socket(self):
        folder = tempfile.mkdtemp(prefix="desktop-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", folder]))
        shared = os.path.join(folder, "shared")
        os.mkdir(shared, 0o755)
        os.chmod(shared, 0o755)
        result = subprocess.run([DAEMON, "--socket", os.path.join(shared, "s")], capture_output=True, timeout=10)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"closed to others", result.stderr)

        sock = os.path.join(folder, "s")
        first = subprocess.Popen([DAEMON, "--socket", sock], stdout=subprocess.PIPE)
        self.addCleanup(stop, first)
        self.assertEqual(read_line(first, 10), "READY %s\n" % sock)
        # Reachable by this user alone, as the documentation says.
        self.assertEqual(stat.S_IMODE(os.stat(sock).st_mode), 0o600)
        result = subprocess.run([DAEMON, "--socket", sock], capture_output=True, timeout=10)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"already listens", result.stderr)

        # A socket left behind by a daemon that died is taken over.
        first.kill()
        first.wait(timeout=5)
        second = subprocess.Popen([DAEMON, "--socket", sock], stdout=subprocess.PIPE)
        self.addCleanup(stop, second)
        self.assertEqual(read_line(second, 10), "READY %s\n" % sock)
        stop(second)
        self.assertFalse(os.path.exists(sock))


class DesktopServicesProtocolTest(unittest.TestCase):
    """Malformed requests get "bad request" or a closed connection, and the
    daemon goes on serving with its state intact."""

    def exchange(self, world, payload, length=None):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
            conn.settimeout(5)
            conn.connect(world.socket)
            conn.sendall(struct.pack("<I", len(payload) if length is None else length) + payload)
            head = conn.recv(4)
            if len(head) < 4:
                return None
            return conn.recv(struct.unpack("<I", head)[0])

    def test_malformed_requests(self):
        world = DesktopWorld(self)
        world.ctl("pasteboard-write", "public.utf8-plain-text=kept")
        before = world.pasteboard()
        bad = b"\x02"
        cases = [
            (b"\x63", bad),                                       # unknown op
            (b"\x02", bad),                                       # trust question without its field
            (b"\x06" + struct.pack("<I", 1 << 30), bad),          # item count beyond the frame
            (b"\x06" + struct.pack("<II", 1, 1) + struct.pack("<I", 1000) + b"x", bad),  # truncated type
            (b"\x06" + struct.pack("<III", 1, 1, 1) + b"t" + struct.pack("<Q", 1 << 62), bad),  # data past any limit
            (b"\x07" + struct.pack("<I", 1) + b"t" + struct.pack("<Q", 1) + b"x", bad),  # trailing bytes
            (b"\x07" + struct.pack("<I", 4) + b"ab", bad),         # truncated set-data
            (b"\x14" + struct.pack("<I", 0) + b"\x01", bad),      # trust for an empty path
        ]
        for payload, answer in cases:
            with self.subTest(payload=payload):
                self.assertEqual(self.exchange(world, payload), answer)
        self.assertIsNone(self.exchange(world, b"\x01", length=0xFFFFFFFF))
        self.assertEqual(world.pasteboard(), before)
        self.assertEqual(world.ctl("trust", "list").stdout, b"")


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv to act as another user")
class DesktopServicesPeerTest(unittest.TestCase):
    """Only the daemon's own user is served, and clients talk only to a daemon
    of their own user (or root), even when the socket itself is reachable."""

    NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

    def test_other_users_are_refused_both_ways(self):
        from desktop_world import CTL
        world = DesktopWorld(self)
        world.ctl("pasteboard-write", "public.utf8-plain-text=secret")
        # Open the way to the socket, as a careless setup might.
        os.chmod(world.dir, 0o711)
        os.chmod(world.socket, 0o777)
        result = subprocess.run(self.NOBODY + [CTL, "--socket", world.socket, "pasteboard-text"],
                                capture_output=True, timeout=10)
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertIn(b"no desktop-services answers", result.stderr)

        folder = tempfile.mkdtemp(prefix="desktop-nobody-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chown(folder, 65534, 65534)
        sock = os.path.join(folder, "s")
        daemon = subprocess.Popen(self.NOBODY + [DAEMON, "--socket", sock], stdout=subprocess.PIPE)
        self.addCleanup(stop, daemon)
        self.assertEqual(read_line(daemon, 10), "READY %s\n" % sock)
        ours = subprocess.run([CTL, "--socket", sock, "ping"], capture_output=True, timeout=10)
        self.assertEqual(ours.returncode, 1)
        theirs = subprocess.run(self.NOBODY + [CTL, "--socket", sock, "ping"], capture_output=True, timeout=10)
        self.assertEqual(theirs.returncode, 0, theirs.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
