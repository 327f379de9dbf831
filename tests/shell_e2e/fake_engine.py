#!/usr/bin/env python3
"""A scripted orvane-audio-engine for the hub tests.

Reads $FAKE_ENGINE_DIR/script.json, a map from command word to behaviour:
  {"stdout": text, "stderr": text, "code": n, "sleep": seconds,
   "ready": true (print "READY <command> ..." first),
   "read_stdin": true (read standard input to its end first),
   "pcm": amplitude (after READY, write 16-bit PCM of that constant value until the reader goes)}
and appends {"argv": [...], "stdin_bytes": n, "stdin": text, "hub_env": [names of
ORVANE_HUB_* variables it inherited]} per run to
$FAKE_ENGINE_DIR/runs.jsonl. A command not in the script answers as a build
without it would.
"""
import json
import os
import struct
import sys
import time

directory = os.environ["FAKE_ENGINE_DIR"]
command = sys.argv[1] if len(sys.argv) > 1 else ""
with open(os.path.join(directory, "script.json")) as f:
    behaviour = json.load(f).get(command)


def record(data):
    with open(os.path.join(directory, "runs.jsonl"), "a") as f:
        f.write(json.dumps({"argv": sys.argv[1:], "stdin_bytes": len(data),
                            "stdin": data.decode("utf-8", "replace"),
                            "hub_env": sorted(k for k in os.environ if k.startswith("ORVANE_HUB_"))}) + "\n")


if behaviour is None:
    record(b"")
    sys.stderr.write("%s: not available in this build\n" % command)
    sys.exit(1)

if behaviour.get("ready"):
    sys.stderr.write("READY %s rate=48000 ch=1 device=default\n" % command)
    sys.stderr.flush()
data = sys.stdin.buffer.read() if behaviour.get("read_stdin") else b""
record(data)
time.sleep(behaviour.get("sleep", 0))
if "pcm" in behaviour:
    block = struct.pack("<h", int(behaviour["pcm"])) * 4800
    try:
        while True:
            sys.stdout.buffer.write(block)
            sys.stdout.buffer.flush()
            time.sleep(0.05)
    except BrokenPipeError:
        sys.exit(0)
sys.stdout.write(behaviour.get("stdout", ""))
sys.stderr.write(behaviour.get("stderr", ""))
sys.exit(behaviour.get("code", 0))
