#!/usr/bin/env python3
"""The audio server under floods.

  pair   SECONDS (default 30) of a well-behaved play-mic -> capture-device
         pair on the virtual microphone while tests/audio_server/wire_hammer.py
         floods the same server with random, malformed and abandoned requests
         at full speed; meanwhile "list-devices" runs as a whole process every
         250 ms, each followed by the engine with an unknown command (it starts
         and ends without a word to the server: what starting a process costs
         the machine at that moment). Prints the pair's discontinuities and
         the median and maximum of both.
  quiet  the same without the hammer: what the machine alone costs.
  idle   resident memory (VmRSS) and threads of audio-server with 3000 idle
         connections: 3000 that never say hello, then 3000 that say hello
         from processes of 64 each, of which the server keeps what its caps
         allow (64 a process, 512 in all) and refuses the rest.

Run with the test-support package and the virtual microphone's fixtures on
the path: PYTHONPATH=tests:tests/virtual_mic.

usage: flood_bench.py AUDIO_SERVER ENGINE CONTROL PLUGINS_DIR pair|quiet [SECONDS]
       flood_bench.py AUDIO_SERVER ENGINE CONTROL PLUGINS_DIR idle [CONNECTIONS]
"""
import resource
import socket
import statistics
import subprocess
import sys
import time

import hammered_pair
import vmic_harness as vm
from support.audio_server import AudioServer


def pair(tools, seconds, quiet=False):
    times = []
    starts = []

    def time_listings(server):
        stop = time.monotonic() + seconds
        while time.monotonic() < stop:
            start = time.perf_counter()
            r = subprocess.run([tools.engine, "list-devices"], capture_output=True, env=server.env, timeout=30)
            elapsed = (time.perf_counter() - start) * 1000
            if r.returncode == 0 and vm.UID.encode() in r.stdout:
                times.append(elapsed)
            else:
                times.append(float("inf"))
            start = time.perf_counter()
            subprocess.run([tools.engine, "no-such-command"], capture_output=True, env=server.env, timeout=30)
            starts.append((time.perf_counter() - start) * 1000)
            time.sleep(0.25)

    # Quiet: the same run with a hammer that stops at once, for the machine's own figures.
    hammer = ["--seed", "7"] + (["--seconds", "0"] if quiet else [])
    figures, summary, _ = hammered_pair.run(tools, seconds, hammer, during=time_listings)
    if figures is None:
        raise SystemExit("nothing came back")
    failed = sum(1 for t in times if t == float("inf"))
    good = [t for t in times if t != float("inf")]
    print("%s" % summary)
    print("pair %.0f s at 48000 Hz stereo: %d frames, %d discontinuities, %d channel mismatches" % (
        seconds, figures["frames"], figures["discontinuities"], figures["channel_mismatches"]))
    print("list-devices during the %s over %d runs: median %.1f ms, max %.1f ms, %d failed or without the device" % (
        "quiet run" if quiet else "flood", len(times), statistics.median(good) if good else float("nan"),
        max(good) if good else float("nan"), failed))
    print("the engine starting and ending alone meanwhile: median %.1f ms, max %.1f ms" % (
        statistics.median(starts), max(starts)))


def status(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            values[key] = value.strip()
    return int(values["VmRSS"].split()[0]) / 1024.0, int(values["Threads"])


PER_PROCESS = 64  # AudioServer::kMaxConnectionsPerProcess

# Greets COUNT connections to SOCKET, prints how many the server kept, and
# holds them until its standard input closes.
HOLDER = """
import socket, struct, sys
held = []
for _ in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(sys.argv[1])
    s.send(struct.pack("<III", 1, 1, 1))
    if struct.unpack_from("<i", s.recv(64), 8)[0] == 0:
        held.append(s)
print(len(held), flush=True)
sys.stdin.read()
"""


def idle(tools, count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 2 * count + 256)), hard))
    with AudioServer(tools.server, world={"devices": [{"name": "Mic", "uid": "mic", "input": [1]}]},
                     log=False) as server:
        daemon, sock = server.proc, server.socket
        held = []
        holders = []
        try:
            rss, threads = status(daemon.pid)
            print("audio-server at rest: %.1f MB resident, %d threads" % (rss, threads))
            start = time.monotonic()
            for _ in range(count):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                s.connect(sock)
                held.append(s)
            time.sleep(0.5)
            rss, threads = status(daemon.pid)
            print("audio-server with %d idle connections that never said hello (%.1f s to open): "
                  "%.1f MB resident, %d threads" % (count, time.monotonic() - start, rss, threads))
            for s in held:
                s.close()
            held = []
            time.sleep(1.0)
            start = time.monotonic()
            kept = 0
            for first in range(0, count, PER_PROCESS):
                holders.append(subprocess.Popen(
                    [sys.executable, "-c", HOLDER, sock, str(min(PER_PROCESS, count - first))],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
                kept += int(holders[-1].stdout.readline() or 0)
            time.sleep(0.5)
            rss, threads = status(daemon.pid)
            print("audio-server with %d connections that said hello from %d processes (%.1f s to open): "
                  "%d kept, %d refused by the caps; %.1f MB resident, %d threads" % (
                      count, len(holders), time.monotonic() - start, kept, count - kept, rss, threads))
        finally:
            for s in held:
                s.close()
            for holder in holders:
                holder.stdin.close()
                holder.stdout.close()
                holder.wait(timeout=10)


def main():
    if len(sys.argv) < 6:
        raise SystemExit(__doc__)
    tools = vm.Tools(*sys.argv[1:5])
    what = sys.argv[5]
    if what in ("pair", "quiet"):
        pair(tools, float(sys.argv[6]) if len(sys.argv) > 6 else 30.0, quiet=what == "quiet")
    elif what == "idle":
        idle(tools, int(sys.argv[6]) if len(sys.argv) > 6 else 3000)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
