#!/usr/bin/env python3
"""'list-devices' as a whole process (start, connect, 64 devices, JSON, exit)
against a private audio server with a 64-device world. Prints the median and
quartiles of 50 runs after 5 warm-up runs.

usage: PYTHONPATH=tests list_devices_bench.py ENGINE AUDIO_SERVER
"""
import json
import statistics
import subprocess
import sys
import time

from support.audio_server import AudioServer

engine, server = sys.argv[1], sys.argv[2]
world = {"devices": [{"name": f"Device {i}", "uid": f"dev-{i}", "input": [2], "output": [2],
                      "availableRates": [44100, 48000]} for i in range(64)]}
times = []
with AudioServer(server, world=world, log=False) as daemon:
    for i in range(55):
        t = time.perf_counter()
        out = subprocess.run([engine, "list-devices"], capture_output=True, env=daemon.env, timeout=10).stdout
        elapsed = time.perf_counter() - t
        if len(json.loads(out)) != 64:
            sys.exit("wrong device count")
        if i >= 5:
            times.append(elapsed * 1000)
q = statistics.quantiles(times, n=4)
print(f"list-devices, 64 devices: median {statistics.median(times):.2f} ms "
      f"(quartiles {q[0]:.2f} / {q[2]:.2f} ms, {len(times)} runs)")
