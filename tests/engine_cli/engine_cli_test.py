#!/usr/bin/env python3
"""Runs orvane-audio-engine as the hub does and checks its streams and exit code.

Usage: engine_cli_test.py PATH_TO_ENGINE
"""
import os
import subprocess
import sys
import tempfile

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

    for e in errors:
        print("FAIL", e)
    print(f"{len(FAILURES) + len(COMMANDS) + 1} checks, {len(errors)} failed")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
