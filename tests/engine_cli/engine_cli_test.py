#!/usr/bin/env python3
"""Runs orvane-audio-engine as the hub does and checks its streams and exit code.

Usage: engine_cli_test.py PATH_TO_ENGINE [PATH_TO_AUDIO_SERVER]

With an audio server, the cases whose parsed values show in the engine's
output run against a private instance of it (own socket, own world file,
in a temporary directory).
"""
import os
import subprocess
import sys
import tempfile
import time

from support.audio_server import AudioServer
from support.processes import read_line, stop

USAGE = ("Usage: orvane-audio-engine <list-devices|get-default-input|set-default-input|play-mic|"
         "capture-device|capture-system|check-accessibility|type-text|pause-media> "
         "[--device-uid UID] [--rate 48000] [--channels 1|2]\n")

# (arguments, expected stdout, expected stderr, expected exit code)
FAILURES = [
    ([], "", USAGE, 1),
    (["--rate", "44100", "list-devices"], "", "Unknown command: --rate\n", 1),
    (["--device-uid", "x", "play-mic"], "", "Unknown command: --device-uid\n", 1),
    (["LIST-DEVICES"], "", "Unknown command: LIST-DEVICES\n", 1),
    (["Play-Mic", "--rate", "44100"], "", "Unknown command: Play-Mic\n", 1),
    (["play-mic "], "", "Unknown command: play-mic \n", 1),
    ([""], "", "Unknown command: \n", 1),
    (["语音"], "", "Unknown command: 语音\n", 1),
]

COMMANDS = ["list-devices", "get-default-input", "set-default-input", "play-mic", "capture-device",
            "capture-system", "check-accessibility", "type-text", "pause-media"]


# Device UIDs show in "set-default-input"'s answer. The world has an input
# device whose UID is an option name, to show that a value is taken verbatim.
UID_CASES = [
    (["set-default-input", "--device-uid", "mic.one", "--device-uid", "mic.two"], "OK mic.one\n", "", 0),
    (["set-default-input", "--device-uid", "--rate", "44100"], "OK --rate\n", "", 0),
    (["set-default-input", "--rate", "44100", "--device-uid"], "", "Missing --device-uid\n", 1),
    (["set-default-input", "--device-uid-x", "mic.one"], "", "Missing --device-uid\n", 1),
]

# Rate, channels and device as the streaming commands announce them:
# (arguments, expected readiness line). The rate shows truncated.
READY_CASES = [
    (["play-mic"], "READY play-mic rate=48000 ch=1 device=default"),
    (["play-mic", "--rate", "44100.9", "--channels", "+2", "--device-uid", "out.one"],
     "READY play-mic rate=44100 ch=2 device=out.one"),
    (["play-mic", "--rate"], "READY play-mic rate=48000 ch=1 device=default"),
    (["play-mic", "--rate", "22050", "--rate", "16000"], "READY play-mic rate=22050 ch=1 device=default"),
    (["play-mic", "--rate", "44100x", "--channels", "two"], "READY play-mic rate=48000 ch=1 device=default"),
    (["play-mic", "--rate", " 44100", "--channels", "4294967296"], "READY play-mic rate=48000 ch=1 device=default"),
    (["play-mic", "--rate", "", "--channels", "2.0"], "READY play-mic rate=48000 ch=1 device=default"),
    (["play-mic", "--device-uid", "--rate", "22050"], "READY play-mic rate=22050 ch=1 device=--rate"),
    (["capture-device"], "READY capture-device rate=48000 ch=2 device=default"),
    (["capture-device", "--channels", "words", "--rate", "0x1.5888p+15", "--device-uid", "mic.one"],
     "READY capture-device rate=44100 ch=2 device=mic.one"),
    (["capture-device", "--channels", "+1", "--rate", "16000.5"], "READY capture-device rate=16000 ch=1 device=default"),
]

WORLD = {
    "devices": [
        {"name": "Mic One", "uid": "mic.one", "input": [1], "sampleRate": 48000, "availableRates": [44100, 48000],
         "signal": {"type": "sine", "frequency": 440, "amplitude": 0.25}},
        {"name": "Mic Two", "uid": "mic.two", "input": [2], "sampleRate": 48000, "availableRates": [48000]},
        {"name": "Odd", "uid": "--rate", "input": [1], "sampleRate": 48000, "availableRates": [48000]},
        {"name": "Out One", "uid": "out.one", "output": [2], "sampleRate": 48000, "availableRates": [44100, 48000]},
    ],
    "defaultInput": "mic.two",
    "defaultOutput": "out.one",
}


def run_streaming(engine, arguments, env):
    """Starts a streaming command, waits for its readiness line, then ends it
    the way the hub does: closing its standard input ("play-mic") or the read
    end of its standard output (the capture commands). Returns the readiness
    line (or what stood in its place), the other standard error lines and the
    exit code."""
    proc = subprocess.Popen([engine] + arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    deadline = time.monotonic() + 10
    other = []
    try:
        while True:
            line = read_line(proc.stderr, max(0.0, deadline - time.monotonic())) or ""
            if not line or line.startswith("READY"):
                break
            other.append(line)
        if arguments[0] == "play-mic":
            proc.stdin.close()
        else:
            proc.stdout.close()
        code = proc.wait(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        code = "still running"
    finally:
        stop(proc)
    return line.rstrip("\n"), other, code


def run(engine, arguments, env, **kwargs):
    return subprocess.run([engine] + arguments, stdin=subprocess.DEVNULL, capture_output=True,
                          env=env, timeout=10, **kwargs)


def main():
    engine = sys.argv[1]
    errors = []
    with tempfile.TemporaryDirectory() as tmp:
        # Point the platform services at sockets that nobody serves, so that no
        # command can reach a service shared with other tests.
        env = dict(os.environ,
                   AUDIO_SERVER_SOCKET=os.path.join(tmp, "audio.sock"),
                   DESKTOP_SERVICES_SOCKET=os.path.join(tmp, "desktop.sock"))

        for arguments, stdout, stderr, code in FAILURES:
            r = run(engine, arguments, env)
            got = (r.stdout.decode(), r.stderr.decode(), r.returncode)
            if got != (stdout, stderr, code):
                errors.append(f"{arguments!r}: expected {(stdout, stderr, code)!r}, got {got!r}")

        # Every command word reaches its command: whatever it does without
        # services, it is neither the usage line nor an unknown command.
        for word in COMMANDS:
            try:
                r = run(engine, [word, "--rate", "44100"], env)
            except subprocess.TimeoutExpired:
                continue  # a streaming command that is running is dispatched too
            err = r.stderr.decode(errors="replace")
            if err.startswith("Unknown command") or err.startswith("Usage:") or r.returncode < 0:
                errors.append(f"{word}: not dispatched (exit {r.returncode}, stderr {err!r})")

        # SIGPIPE is ignored before anything is written: with the reader of
        # standard error gone, the failure line meets EPIPE and the process
        # still ends with its own exit code rather than by the signal.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            r = subprocess.run([engine, "no-such-command"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=write_end, env=env, timeout=10)
        finally:
            os.close(write_end)
        if r.returncode != 1:
            errors.append(f"closed stderr: expected exit code 1, got {r.returncode}")

        checks = len(FAILURES) + len(COMMANDS) + 1
        if len(sys.argv) > 2:
            quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
            with AudioServer(sys.argv[2], world=WORLD, log=quiet) as server:
                served = dict(env, AUDIO_SERVER_SOCKET=server.socket)
                for arguments, stdout, stderr, code in UID_CASES:
                    r = run(engine, arguments, served)
                    got = (r.stdout.decode(), r.stderr.decode(), r.returncode)
                    if got != (stdout, stderr, code):
                        errors.append(f"{arguments!r}: expected {(stdout, stderr, code)!r}, got {got!r}")
                checks += len(UID_CASES)
                for arguments, ready in READY_CASES:
                    line, other, code = run_streaming(engine, arguments, served)
                    if "not available in this build" in line + "".join(other):
                        print(f"PENDING {arguments[0]}: command not in this build")
                        continue
                    checks += 1
                    if (line, code) != (ready, 0):
                        errors.append(f"{arguments!r}: expected {ready!r} and exit code 0, got {line!r} "
                                      f"and {code!r} (other lines {other!r})")

    for e in errors:
        print("FAIL", e)
    print(f"{checks} checks, {len(errors)} failed")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
