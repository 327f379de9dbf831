#!/usr/bin/env python3
"""'list-devices' as a whole process (start, connect, 64 devices, JSON, exit)
against a private audio server with a 64-device world. Prints the median and
quartiles of 50 runs after 5 warm-up runs.

usage: list_devices_bench.py ENGINE AUDIO_SERVER
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

engine, server = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory() as tmp:
    world = {"devices": [{"name": f"Device {i}", "uid": f"dev-{i}", "input": [2], "output": [2],
                          "availableRates": [44100, 48000]} for i in range(64)]}
    with open(os.path.join(tmp, "world.json"), "w") as f:
        json.dump(world, f)
    sock = os.path.join(tmp, "s.sock")
    r, w = os.pipe()
    daemon = subprocess.Popen([server, "--socket", sock, "--world", os.path.join(tmp, "world.json"),
                               "--ready-fd", str(w)], pass_fds=(w,))
    os.close(w)
    os.read(r, 16)
    env = dict(os.environ, AUDIO_SERVER_SOCKET=sock)
    times = []
    try:
        for i in range(55):
            t = time.perf_counter()
            out = subprocess.run([engine, "list-devices"], capture_output=True, env=env, timeout=10).stdout
            elapsed = time.perf_counter() - t
            if len(json.loads(out)) != 64:
                sys.exit("wrong device count")
            if i >= 5:
                times.append(elapsed * 1000)
    finally:
        daemon.terminate()
        daemon.wait(5)
q = statistics.quantiles(times, n=4)
print(f"list-devices, 64 devices: median {statistics.median(times):.2f} ms "
      f"(quartiles {q[0]:.2f} / {q[2]:.2f} ms, {len(times)} runs)")
