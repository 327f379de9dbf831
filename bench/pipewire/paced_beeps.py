#!/usr/bin/env python3
"""Writes 16-bit mono PCM to standard output at real-time pace, 10 ms at a
time: half a second of silence, then BEEPS tones of 50 ms at 1 kHz, one every
PERIOD seconds, with silence between them, then half a second of silence.
Prints on standard error the monotonic time each tone was written
("sent T") and, at the end, how late its worst write was ("late-max MS").

It runs as a process of its own, at real-time priority when allowed: a write
that comes late makes play-mic pad the buffer it is filling with silence and
keep the lateness as delay from then on (it never drains), so a late feeder
would be measured as latency of what it feeds.

  paced_beeps.py RATE BEEPS PERIOD [LATE_EVERY LATE_MS]

With LATE_EVERY and LATE_MS, one write every LATE_EVERY seconds comes
LATE_MS late on purpose, as a real writer's now and then does.
"""
import os
import sys
import time


import pw_harness as h


def main():
    rate, beeps, period = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    late_every = int(float(sys.argv[4]) * 100) if len(sys.argv) > 5 else 0
    late_by = float(sys.argv[5]) / 1000 if len(sys.argv) > 5 else 0.0
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(30))
    except (OSError, AttributeError):
        pass
    tone = h.sine_pcm(0.05, rate, freq=1000.0, amplitude=0.5)
    silence = bytes(rate // 100 * 2)
    out = sys.stdout.fileno()
    start = time.monotonic() + 0.5
    chunk, total, every = 0, int((0.5 + beeps * period + 0.5) * 100), int(period * 100)
    sent, late = 0, 0.0
    while chunk < total:
        due = start + chunk * 0.01
        delay = due - time.monotonic()
        if late_every and chunk > 0 and chunk % late_every == 0:
            delay += late_by
        if delay > 0:
            time.sleep(delay)
        now = time.monotonic()
        if not (late_every and chunk > 0 and chunk % late_every == 0):
            late = max(late, now - due)
        k = chunk - 50
        if k >= 0 and k % every == 0 and sent < beeps:
            sys.stderr.write("sent %.6f\n" % now)
            os.write(out, tone)
            sent += 1
            chunk += 5
        else:
            os.write(out, silence)
            chunk += 1
    sys.stderr.write("late-max %.2f\n" % (late * 1000))
    sys.stderr.flush()


if __name__ == "__main__":
    main()
