#!/usr/bin/env python3
"""CPU share of "capture-system" while it streams 48 kHz stereo.

Usage: capture_cpu.py [--player TONE_PLAYER] CAPTURE_BINARY [SECONDS] [-- extra arguments]

Runs "CAPTURE_BINARY capture-system": either the engine against the audio
server named by AUDIO_SERVER_SOCKET (run it under audio-run, with --player to
have a tone playing into the default output meanwhile), or the build on the
scripted audio platform, whose IO thread delivers 10 ms cycles of stereo
float at 48 kHz (that figure includes the scripted IO loop itself). Reads its
standard output as the hub would, and after SECONDS (default 20) reads the
process's user and system CPU time from /proc before ending it with SIGTERM.
Prints the share of one core (goal: at most 1%) and the bytes received
against the expected 192000 per second.
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def main():
    player = None
    if len(sys.argv) > 2 and sys.argv[1] == "--player":
        player = subprocess.Popen([sys.argv[2], "440"], stdout=subprocess.DEVNULL)
        del sys.argv[1:3]
    try:
        measure()
    finally:
        if player:
            player.kill()
            player.wait()


def measure():
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] != "--" else 20.0
    extra = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    with tempfile.TemporaryDirectory(prefix="capture-cpu-") as tmp:
        env = dict(os.environ)
        env.setdefault("FAKE_HAL_LOG", os.path.join(tmp, "platform.log"))
        proc = subprocess.Popen([binary, "capture-system", *extra], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
        try:
            ready = proc.stderr.readline().decode().strip()
            if not ready.startswith("READY "):
                sys.exit("no readiness line: %r" % ready)
            received = [0]

            def drain():
                while True:
                    chunk = proc.stdout.read1(65536)
                    if not chunk:
                        return
                    received[0] += len(chunk)

            threading.Thread(target=drain, daemon=True).start()
            start_cpu, start = cpu_seconds(proc.pid), time.monotonic()
            time.sleep(seconds)
            used, elapsed = cpu_seconds(proc.pid) - start_cpu, time.monotonic() - start
            print(ready)
            print("wall %.1f s, engine CPU %.3f s, share of one core %.2f%% (goal <= 1%%)"
                  % (elapsed, used, 100.0 * used / elapsed))
            print("received %.0f bytes/s (48 kHz stereo 16-bit is 192000)" % (received[0] / elapsed))
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=10)


if __name__ == "__main__":
    main()
