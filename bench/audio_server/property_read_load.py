#!/usr/bin/env python3
"""The property round trip against a raw SOCK_SEQPACKET round trip on two
cores, idle and beside two busy loops: bench_audio_server_property_read
(and the private server it starts) pinned to two CPUs of this process's
set, then again with a busy loop pinned to each of them. Prints each
benchmark's median and the ratio of each property read to the raw round
trip to a child process.

usage: property_read_load.py BENCH [--runs N]
"""
import argparse
import os
import re
import subprocess
import sys


def medians(bench, cpus):
    out = subprocess.run(["taskset", "-c", ",".join(map(str, cpus)), bench],
                         capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"BM_(\w+)/repeats:\d+/real_time_median\s+([\d.]+) ns", line)
        if m:
            found[m.group(1)] = float(m.group(2)) / 1000.0
    return found


def busy_loop(cpu):
    return subprocess.Popen(["taskset", "-c", str(cpu), sys.executable, "-c", "while True: pass"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench")
    ap.add_argument("--runs", type=int, default=1)
    args = ap.parse_args()
    cpus = sorted(os.sched_getaffinity(0))[:2]
    if len(cpus) < 2:
        sys.exit("needs two CPUs")
    for load in ("idle", "two busy loops"):
        for run in range(args.runs):
            loops = [busy_loop(c) for c in cpus] if load != "idle" else []
            try:
                m = medians(args.bench, cpus)
            finally:
                for p in loops:
                    p.kill()
                    p.wait()
            raw = m.get("RawSeqpacketRoundTripToProcess")
            line = ", ".join("%s %.2f us" % (k, v) for k, v in m.items())
            ratios = ", ".join("%s %.2fx" % (k, m[k] / raw) for k in ("ReadDefaultInput", "ReadDeviceName")
                               if k in m and raw)
            print("%s (CPUs %s), run %d: %s; against the raw round trip to a process: %s"
                  % (load, cpus, run + 1, line, ratios))


if __name__ == "__main__":
    main()
