#!/usr/bin/env python3
"""list-devices, get-default-input and set-default-input: the engine binary
against a private audio server per case, each with its own world file.

usage: device_directory_test.py ENGINE AUDIO_RUN
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

ENGINE, AUDIO_RUN = sys.argv[1], sys.argv[2]
TAP_UID = "com.orvaneworks.tap.7F1D2C3B-0000-4000-8000-000000000001"


def run_engine(world, *args):
    """Runs the engine under audio-run with this world; returns (code, stdout, stderr)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "world.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(world, f, ensure_ascii=False)
        p = subprocess.run([AUDIO_RUN, "--world", path, "--", ENGINE, *args],
                           capture_output=True, timeout=30)
        return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8")


def reference_encoding(devices):
    """The listing as an encoder that is not ours writes it: sorted keys,
    two-space indent, '"key" : value', non-ASCII kept, then solidus escaped."""
    if not devices:
        return "[]"
    text = json.dumps(devices, sort_keys=True, indent=2, separators=(",", " : "), ensure_ascii=False)
    return text.replace("/", "\\/")


def device(name, uid, inputs=(), outputs=(), **extra):
    d = {"name": name, "uid": uid, "input": list(inputs), "output": list(outputs)}
    d.update(extra)
    return d


# Every device that the directory must show or hide, in one world.
MIXED_WORLD = {
    "devices": [
        device("Mic", "mic-1", inputs=[1], sampleRate=44100, availableRates=[44100, 48000]),
        device("", "nameless", inputs=[2]),
        device("No UID", "", inputs=[2]),
        device("Orvane System Audio Tap", TAP_UID, inputs=[2]),
        device("Unreadable Rate", "no-rate", inputs=[2], outputs=[2], sampleRate=96000, failing={"nsrt": "who?"}),
        # A whole rate whose exponent form is shorter than its digits.
        device("Speakers", "spk", outputs=[2, 4], sampleRate=100000),
        device("Line In/Out", "line/1", inputs=[1, 1], outputs=[2]),
        device("Ombrel - 虚拟麦克风", "com.orvaneworks.virtualmic", inputs=[2], outputs=[2]),
        device("Quote \" and back\\slash\ttab", "odd", inputs=[1], sampleRate=44100.5),
    ],
    "defaultInput": TAP_UID,
    "defaultOutput": "spk",
}

# What the listing must hold for MIXED_WORLD, in order (ids come from the server).
MIXED_EXPECTED = [
    ("mic-1", "Mic", 1, 0, 44100),
    ("no-rate", "Unreadable Rate", 2, 2, 48000),
    ("spk", "Speakers", 0, 6, 100000),
    ("line/1", "Line In/Out", 2, 2, 48000),
    ("com.orvaneworks.virtualmic", "Ombrel - 虚拟麦克风", 2, 2, 48000),
    ("odd", "Quote \" and back\\slash\ttab", 1, 0, 44100.5),
]


class ListDevices(unittest.TestCase):
    def test_listing_hides_and_falls_back_and_encodes_exactly(self):
        code, out, err = run_engine(MIXED_WORLD, "list-devices")
        self.assertEqual(code, 0, err)
        self.assertTrue(out.endswith("\n"))
        parsed = json.loads(out)
        got = [(d["uid"], d["name"], d["inputChannels"], d["outputChannels"], d["sampleRate"]) for d in parsed]
        self.assertEqual(got, MIXED_EXPECTED)
        self.assertEqual([d["isDefaultOutput"] for d in parsed], [False, False, True, False, False, False])
        # The default input is the hidden tap device: nobody is flagged.
        self.assertFalse(any(d["isDefaultInput"] for d in parsed))
        self.assertEqual(len({d["id"] for d in parsed}), len(parsed))
        self.assertEqual(out[:-1], reference_encoding(parsed))
        self.assertIn('"name" : "Line In\\/Out"', out)
        self.assertIn("虚拟麦克风", out)
        self.assertIn('"sampleRate" : 48000,', out)
        self.assertIn('"sampleRate" : 100000,', out)

    def test_empty_results(self):
        cases = {
            "no devices": {"devices": []},
            "device list unreadable": {"devices": [device("Mic", "m", inputs=[1])], "failing": {"dev#": "who?"}},
            "device list read fails after its size": {"devices": [device("Mic", "m", inputs=[1])],
                                                      "failing": {"data:dev#": -50}},
            "only hidden devices": {"devices": [device("", "x", inputs=[1]), device("T", TAP_UID, inputs=[1])]},
        }
        for label, world in cases.items():
            with self.subTest(label):
                code, out, err = run_engine(world, "list-devices")
                self.assertEqual((code, json.loads(out)), (0, []), err)

    def test_unreadable_stream_layout_counts_zero_channels(self):
        world = {"devices": [device("Mic", "m", inputs=[2], outputs=[2], failing={"slay/inpt": "who?"})]}
        code, out, _ = run_engine(world, "list-devices")
        d = json.loads(out)[0]
        self.assertEqual((d["inputChannels"], d["outputChannels"]), (0, 2))

    def test_no_server_gives_the_fallbacks_and_says_so_once(self):
        socket = "/nonexistent/orvane/server.sock"
        env = dict(os.environ, AUDIO_SERVER_SOCKET=socket)
        for command, out in (("list-devices", b"[]\n"), ("get-default-input", b"\n")):
            p = subprocess.run([ENGINE, command], capture_output=True, timeout=20, env=env)
            self.assertEqual((p.returncode, p.stdout), (0, out), command)
            lines = p.stderr.decode().splitlines()
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].startswith("audio service not running: "), lines[0])
            self.assertIn(socket, lines[0])


class DefaultInput(unittest.TestCase):
    def test_get_default_input(self):
        cases = [
            ("hidden tap device is still reported", MIXED_WORLD, TAP_UID + "\n"),
            ("no default input", {"devices": [device("Spk", "spk", outputs=[2])]}, "\n"),
            ("no devices", {"devices": []}, "\n"),
            ("default read fails", {"devices": [device("Mic", "m", inputs=[1])], "failing": {"dIn ": "who?"}}, "\n"),
        ]
        for label, world, expected in cases:
            with self.subTest(label):
                code, out, err = run_engine(world, "get-default-input")
                self.assertEqual((code, out), (0, expected), err)

    def test_set_default_input_refusals(self):
        cases = [
            ("unknown UID", ["--device-uid", "nope"], "setDefaultInputDevice failed: 560227702\n"),
            ("empty-name device", ["--device-uid", "nameless"], "setDefaultInputDevice failed: 560227702\n"),
            ("private tap device", ["--device-uid", TAP_UID], "setDefaultInputDevice failed: 560227702\n"),
            ("output-only device refused by the system", ["--device-uid", "spk"],
             "setDefaultInputDevice failed: 560227702\n"),
            ("--device-uid last", ["--device-uid"], "Missing --device-uid\n"),
            ("empty UID", ["--device-uid", ""], "Missing --device-uid\n"),
            ("no option", [], "Missing --device-uid\n"),
        ]
        for label, args, expected in cases:
            with self.subTest(label):
                code, out, err = run_engine(MIXED_WORLD, "set-default-input", *args)
                self.assertEqual((code, out, err), (1, "", expected))

    def test_set_default_input_takes_effect(self):
        world = {"devices": [device("A", "a", inputs=[1]), device("B/é", "b/é", inputs=[2])], "defaultInput": "a"}
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "world.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(world, f)
            script = f'"{ENGINE}" set-default-input --device-uid "b/é" && "{ENGINE}" get-default-input && "{ENGINE}" list-devices'
            p = subprocess.run([AUDIO_RUN, "--world", path, "--", "sh", "-c", script], capture_output=True, timeout=30)
        out = p.stdout.decode("utf-8")
        self.assertEqual(p.returncode, 0, p.stderr)
        first, second, listing = out.split("\n", 2)
        self.assertEqual((first, second), ("OK b/é", "b/é"))
        self.assertEqual([d["isDefaultInput"] for d in json.loads(listing)], [False, True])


class NulCharacters(unittest.TestCase):
    def test_names_and_uids_keep_their_full_length(self):
        world = {"devices": [device("Mic\u0000Two", "mic\u0000two", inputs=[1]),
                             device("\u0000Leading", "lead", inputs=[1]),
                             device("Trailing\u0000", "trail\u0000", outputs=[2])],
                 "defaultInput": "mic\u0000two"}
        code, out, err = run_engine(world, "list-devices")
        self.assertEqual(code, 0, err)
        self.assertEqual([(d["name"], d["uid"]) for d in json.loads(out)],
                         [("Mic\u0000Two", "mic\u0000two"), ("\u0000Leading", "lead"), ("Trailing\u0000", "trail\u0000")])
        self.assertIn('"name" : "Mic\\u0000Two"', out)
        self.assertEqual(run_engine(world, "get-default-input")[:2], (0, "mic\u0000two\n"))


class ResultWrites(unittest.TestCase):
    """Only the reader's going is a quiet end; any other failure to write the
    result is one line and exit code 74."""

    WORLD = {"devices": [device("Mic", "mic", inputs=[1])], "defaultInput": "mic"}

    def run_redirected(self, args, redirect):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "world.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(self.WORLD, f)
            command = " ".join('"%s"' % a for a in (ENGINE, *args))
            read_end, write_end = os.pipe()
            os.close(read_end)  # only used by the "reader gone" case
            try:
                p = subprocess.run([AUDIO_RUN, "--world", path, "--", "sh", "-c", f"exec {command} {redirect}"],
                                   stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE, timeout=30)
            finally:
                os.close(write_end)
        return p.returncode, p.stderr.decode()

    def test_failed_result_writes(self):
        full = "stdout write failed: errno=28 No space left on device\n"
        closed = "stdout write failed: errno=9 Bad file descriptor\n"
        commands = [["list-devices"], ["get-default-input"], ["set-default-input", "--device-uid", "mic"]]
        for args in commands:
            for label, redirect, expected in (("disk full", ">/dev/full", (74, full)),
                                              ("standard output closed", ">&-", (74, closed)),
                                              ("reader gone", "", (0, ""))):
                with self.subTest(command=args[0], case=label):
                    self.assertEqual(self.run_redirected(args, redirect), expected)


class DevicesChangingUnderTheServer(unittest.TestCase):
    def test_added_and_removed_devices_and_moving_defaults(self):
        world = {"devices": [device("A", "a", inputs=[1]), device("B", "b", inputs=[1])], "defaultInput": "a"}
        ctl = os.path.join(os.path.dirname(AUDIO_RUN), "audio-ctl")
        added = json.dumps(device("Added/新", "added", inputs=[2], outputs=[2], sampleRate=44100))
        script = (f'"{ctl}" add-device \'{added}\' >/dev/null && "{ctl}" remove-device a && '
                  f'"{ENGINE}" list-devices && "{ENGINE}" get-default-input && '
                  f'! "{ctl}" add-device \'{{"name": "Dup", "uid": "b"}}\' 2>/dev/null')
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "world.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(world, f)
            p = subprocess.run([AUDIO_RUN, "--world", path, "--", "sh", "-c", script], capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        listing, default = p.stdout.decode("utf-8").rsplit("]\n", 1)
        devices = json.loads(listing + "]")
        self.assertEqual([(d["uid"], d["sampleRate"], d["isDefaultInput"]) for d in devices],
                         [("b", 48000, True), ("added", 44100, False)])
        self.assertEqual(default, "b\n")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
