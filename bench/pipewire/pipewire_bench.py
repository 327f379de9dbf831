#!/usr/bin/env python3
"""Figures of audio-server --pipewire, each on a private PipeWire graph of
its own (tests/support/private_pipewire.py). Run with the test-support
package and the PipeWire and virtual microphone fixtures on the path:
PYTHONPATH=tests:tests/pipewire:tests/virtual_mic.

  pipewire_bench.py TOOLS... latency [--quantum N] [--default] [--beeps N] [--runs N] [--beside]
      play-mic standard input -> pw-record's standard output through the
      virtual microphone: median and maximum of the delay of a tone's onset,
      beside the design floor (play-mic's three 10 ms queue buffers) plus one
      graph quantum. The quantum is forced (the graph runs no other), or with
      --default only the graph's default, as on a stock desktop: nodes that
      ask for shorter cycles get them. With --beside, pw-loopback does the
      same job in the same graph and seconds (a pw-cat into its sink, fed by
      a feeder of its own that keeps the same pace, and a pw-record of its
      source), and each run gives both and the differences.
  pipewire_bench.py TOOLS... cpu [--quantum N] [--default] [--seconds S] [--no-pacemaker] [--runs N]
      CPU of audio-server carrying one play-mic into the virtual microphone
      recorded by one pw-record, and of the PipeWire daemon, in % of one core;
      beside it, in the same graph and the same seconds, PipeWire's own
      pw-loopback doing the same job (a paced pw-cat into its sink, a
      pw-record of its source), and the ratio of the two. A silent pw-cat
      into the null sink is linked first (see pacemaker()); --no-pacemaker
      leaves it out.
  pipewire_bench.py TOOLS... creep [--minutes M] [--quantum N] [--late-every S] [--late-ms MS]
      A beep every 5 s for M minutes (10) through the virtual microphone and,
      side by side in the same graph, through pw-loopback (pw-cat into its
      sink, pw-record of its source); each feeder writes one chunk MS (20)
      late every S (30) seconds. The delay of the first minute's beeps
      against the last minute's, for each.
  pipewire_bench.py TOOLS... stall [--quantum N] [--stall-ms MS]
      A beep every half second through the virtual microphone and through
      pw-loopback, side by side; the PipeWire daemon stopped for MS (300)
      after 6 s. Each one's delay before, the first delays after, and when
      the delay is back to at most 5 ms above where it was.
  pipewire_bench.py TOOLS... joins [--quantum N] [--joins N] [--recorder pw-record|parecord|gst] [--seconds S]
      A continuous 440 Hz tone from one paced feeder into play-mic and, side
      by side, into pw-loopback's sink; N (10) times a recorder joins each
      source at the same moment for S (0.6) s, as a meeting application does
      when the user unmutes (gst: GStreamer's pulsesrc). For each: the recordings with a hole (1 ms or
      more of silence after the tone began) and the discontinuities (the
      signal leaving its sine), the longest hole, all per join, and the
      silence a recording starts with (median, max).
  pipewire_bench.py TOOLS... tone [--runs N] [--busy N] [--hub HUB_INDEX_JS]
      The reference hub's own test-tone writer (hub_tone.js runs it) playing
      its 2 s tone through play-mic into the virtual microphone, recorded by
      parecord, with N (2) busy loops on the machine: each tone's length
      (first to last sample above 1 % of its level; 2.000 s sent) and its
      gaps (1 ms or more of silence inside it).
  pipewire_bench.py TOOLS... restart [--runs N]
      PipeWire, WirePlumber and pipewire-pulse killed with SIGKILL under a
      server with a running play-mic and started again: the time from
      PipeWire answering to the virtual microphone's source being back in
      the graph.
  pipewire_bench.py TOOLS... list [--nodes N] [--runs N]
      "list-devices" as a whole process on a graph of N sinks and sources.

TOOLS: AUDIO_SERVER ENGINE PLUGINS_DIR
"""
import argparse
import contextlib
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

import pw_harness as h
from support.private_pipewire import PrivatePipeWire

here = os.path.dirname(os.path.abspath(__file__))

RATE = 48000


def server(pw, tools):
    return h.Server(pw, h.Tools(tools.server, tools.engine, "", tools.plugins), plugins=True)


def private_graph(args):
    """The quantum forced, or with --default only the graph's default."""
    if args.default:
        return PrivatePipeWire(extra_conf="context.properties = { default.clock.quantum = %d }\n" % args.quantum)
    return PrivatePipeWire(quantum=args.quantum)


def start_recorder(s, quantum):
    """pw-record of the virtual microphone to its standard output (16-bit mono)."""
    return h.Process(["pw-record", "--target", h.UID, "--rate", str(RATE), "--channels", "1", "--format", "s16",
                      "--latency", str(quantum), "-"], s.env)


@contextlib.contextmanager
def beside_loopback(s, quantum):
    """The virtual microphone's recorder and, beside it, pw-loopback doing the
    same job: pw-cat plays into its sink and pw-record records its source.
    Yields (our recorder, pw-loopback's recorder, pw-loopback's player,
    pw-loopback)."""
    loopback = h.Process(["pw-loopback", "--capture-props", "media.class=Audio/Sink node.name=bench.loop.sink",
                          "--playback-props", "media.class=Audio/Source node.name=bench.loop.source"], s.env)
    with loopback, start_recorder(s, quantum) as rec, \
            h.Process(["pw-record", "--target", "bench.loop.source", "--rate", str(RATE), "--channels", "1",
                       "--format", "s16", "--latency", str(quantum), "-"], s.env) as rec2, \
            h.Process(["pw-cat", "--playback", "--target", "bench.loop.sink", "--rate", str(RATE), "--channels",
                       "1", "--format", "s16", "--latency", str(quantum), "-"], s.env, stdin=subprocess.PIPE) as cat:
        yield rec, rec2, cat, loopback


def wait_linked(pw):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if "< Ombrel" in pw.run(["wpctl", "status"]).stdout:
            return
        time.sleep(0.05)
    raise SystemExit("pw-record never linked to the virtual microphone")


class TimedReader:
    """Reads the recorder's output on a thread; notes when each byte arrived."""

    def __init__(self, stream):
        self.data = bytearray()
        self.marks = []  # (bytes so far, monotonic time of arrival)
        self.lock = threading.Lock()
        threading.Thread(target=self._run, args=(stream,), daemon=True).start()

    def _run(self, stream):
        fd = stream.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the recorder's pipe closed under it
                return
            if not chunk:
                return
            now = time.monotonic()
            with self.lock:
                self.data += chunk
                self.marks.append((len(self.data), now))


def latency(args, tools):
    """Each run starts its own graph, server, recorder and play-mic: where
    play-mic's 10 ms requests fall against its input's 10 ms chunks is set
    at its start and holds for the run, so one run shows one phase; --runs
    shows the spread."""
    if args.beside:
        return latency_beside(args, tools)
    everything, medians, lates = [], [], []
    for _ in range(args.runs):
        delays, sent, late = latency_run(args, tools)
        everything += delays
        medians.append(statistics.median(delays))
        lates.append(late)
        report("latency", args, delays, len(sent), late)
    if args.runs > 1:
        report("all %d runs:" % args.runs, args, everything, None, max(lates))
        print("run medians: %s ms" % " ".join("%.1f" % m for m in medians))


def report(what, args, delays, sent, late):
    floor = 30.0
    quantum_ms = args.quantum * 1000.0 / RATE
    print("%s quantum=%d%s beeps=%s median=%.1f ms max=%.1f ms min=%.1f ms floor=%.1f ms "
          "floor+quantum=%.1f ms goal<=%.1f ms feeder-late-max=%.1f ms" % (
              what, args.quantum, " (default)" if args.default else " (forced)",
              "%d/%d" % (len(delays), sent) if sent is not None else len(delays),
              statistics.median(delays), max(delays), min(delays), floor,
              floor + quantum_ms, floor + quantum_ms + 5, late), flush=True)


def latency_run(args, tools):
    beeps, period = args.beeps, 0.5
    with private_graph(args) as pw, server(pw, tools) as s:
        with start_recorder(s, args.quantum) as rec:
            reader = TimedReader(rec.proc.stdout)
            wait_linked(pw)
            with h.Process([tools.engine, "play-mic", "--device-uid", h.UID, "--rate", str(RATE)], s.env,
                           stdin=subprocess.PIPE) as play:
                if not play.stderr.wait_for("READY play-mic", 20):
                    raise SystemExit("play-mic not ready: " + play.stderr.text())
                feeder = subprocess.Popen([sys.executable, os.path.join(here, "paced_beeps.py"), str(RATE),
                                           str(beeps), str(period)], stdin=subprocess.DEVNULL,
                                          stdout=play.proc.stdin, stderr=subprocess.PIPE, text=True)
                play.proc.stdin.close()
                lines = feeder.communicate(timeout=beeps * period + 30)[1].splitlines()
                sent = [float(line.split()[1]) for line in lines if line.startswith("sent ")]
                late = [float(line.split()[1]) for line in lines if line.startswith("late-max ")]
                play.proc.wait(timeout=20)
            time.sleep(0.5)
        with reader.lock:
            data, marks = bytes(reader.data), list(reader.marks)
    return beep_delays(data, marks, sent, period), sent, late[0] if late else float("nan")


def latency_beside(args, tools):
    """Ours and pw-loopback's in the same graph and seconds, each fed by a
    paced feeder of its own that is never late on purpose: pw-cat has no
    catch-up, so a late write (as creep makes) stays in pw-loopback's
    latency for good and the figure would measure the feeder."""
    period = 0.5
    feeder = [sys.executable, os.path.join(here, "paced_beeps.py"), str(RATE), str(args.beeps), str(period)]
    everything = {"ours": [], "pw-loopback": []}
    for _ in range(args.runs):
        with private_graph(args) as pw, server(pw, tools) as s:
            outputs, recorded = beeps_through_both(pw, s, tools, args.quantum, feeder, args.beeps * period + 60)
        run = {}
        for name, lines, (data, marks) in zip(everything, outputs, recorded):
            sent = [float(line.split()[1]) for line in lines if line.startswith("sent ")]
            late = [float(line.split()[1]) for line in lines if line.startswith("late-max ")]
            run[name] = beep_delays(data, marks, sent, period)
            everything[name] += run[name]
            report("latency %s" % name, args, run[name], len(sent), late[0] if late else float("nan"))
        print("latency ours-minus-pw-loopback quantum=%d median=%+.1f ms max=%+.1f ms goal<=25 ms load=%s" % (
            args.quantum, statistics.median(run["ours"]) - statistics.median(run["pw-loopback"]),
            max(run["ours"]) - max(run["pw-loopback"]), open("/proc/loadavg").read().split()[0]), flush=True)
    if args.runs > 1:
        for name, delays in everything.items():
            report("all %d runs: %s" % (args.runs, name), args, delays, None, float("nan"))


def beep_delays(data, marks, sent, period):
    """The delay of each beep's onset in a recording, from when it was sent,
    pairing the n-th onset with the n-th beep sent."""
    return [(arrival - t_sent) * 1000 for t_sent, arrival in zip(sent, onset_arrivals(data, marks, len(sent), period))]


def onset_arrivals(data, marks, count, period):
    """When each of up to count beep onsets in a recording reached the reader."""
    if data[:4] == b"RIFF":
        data = data[44:]
        marks = [(n - 44, t) for n, t in marks]
    samples = h.pcm_samples(data)
    arrivals = []
    i = 0
    for _ in range(count):
        while i < len(samples) and abs(samples[i]) < 0.05:
            i += 1
        if i >= len(samples):
            break
        byte = i * 2
        arrival = next((t - (n - byte) / 2 / RATE for n, t in marks if n > byte), None)
        if arrival is not None:
            arrivals.append(arrival)
        i += int(period * RATE * 0.6)
    return arrivals


def beeps_through_both(pw, s, tools, quantum, feeder, timeout, meanwhile=None):
    """The beep feeder (a command) into play-mic and, at the same time, into
    pw-loopback's player; meanwhile() runs while they play. Returns each
    feeder's standard error lines and each recording with its arrival marks,
    ours first."""
    with beside_loopback(s, quantum) as (rec, rec2, cat, loopback):
        readers = TimedReader(rec.proc.stdout), TimedReader(rec2.proc.stdout)
        wait_linked(pw)
        with h.Process([tools.engine, "play-mic", "--device-uid", h.UID, "--rate", str(RATE)], s.env,
                       stdin=subprocess.PIPE) as play:
            if not play.stderr.wait_for("READY play-mic", 20):
                raise SystemExit("play-mic not ready: " + play.stderr.text())
            feeders = [subprocess.Popen(feeder, stdin=subprocess.DEVNULL, stdout=p.proc.stdin,
                                        stderr=subprocess.PIPE, text=True) for p in (play, cat)]
            play.proc.stdin.close()
            cat.proc.stdin.close()
            if meanwhile:
                meanwhile()
            outputs = [f.communicate(timeout=timeout)[1].splitlines() for f in feeders]
        time.sleep(1.0)
        recorded = []
        for r in readers:
            with r.lock:
                recorded.append((bytes(r.data), list(r.marks)))
    return outputs, recorded


def creep(args, tools):
    beeps, period = int(args.minutes * 60 / 5), 5.0
    per_minute = int(60 / period)
    feeder = [sys.executable, os.path.join(here, "paced_beeps.py"), str(RATE), str(beeps), str(period),
              str(args.late_every), str(args.late_ms)]
    with PrivatePipeWire(quantum=args.quantum) as pw, server(pw, tools) as s:
        outputs, recorded = beeps_through_both(pw, s, tools, args.quantum, feeder, beeps * period + 60)
    for name, lines, (data, marks) in zip(("ours", "pw-loopback"), outputs, recorded):
        sent = [float(line.split()[1]) for line in lines if line.startswith("sent ")]
        delays = beep_delays(data, marks, sent, period)
        first, last = delays[:per_minute], delays[-per_minute:]
        print("creep %s quantum=%d minutes=%g beeps=%d/%d minute-1 median=%.1f ms minute-%g median=%.1f ms "
              "change=%+.1f ms goal<=5 ms max=%.1f ms" % (
                  name, args.quantum, args.minutes, len(delays), len(sent), statistics.median(first), args.minutes,
                  statistics.median(last), statistics.median(last) - statistics.median(first), max(delays)),
              flush=True)


def stall(args, tools):
    """Beeps every half second through both, the PipeWire daemon stopped
    (SIGSTOP) for --stall-ms after 6 s: each one's delay before the stall,
    and how soon after it the delay is back to at most 5 ms above that."""
    beeps, period, stall_at = 32, 0.5, 6.0
    feeder = [sys.executable, os.path.join(here, "paced_beeps.py"), str(RATE), str(beeps), str(period)]
    stall_times = []

    def stall_the_graph(pw):
        time.sleep(0.5 + stall_at)
        daemon = pw.pid_of("pipewire")
        stall_times.append(time.monotonic())
        os.kill(daemon, signal.SIGSTOP)
        time.sleep(args.stall_ms / 1000.0)
        os.kill(daemon, signal.SIGCONT)

    with PrivatePipeWire(quantum=args.quantum) as pw, server(pw, tools) as s:
        outputs, recorded = beeps_through_both(pw, s, tools, args.quantum, feeder, beeps * period + 60,
                                               lambda: stall_the_graph(pw))
    stalled = stall_times[0]
    for name, lines, (data, marks) in zip(("ours", "pw-loopback"), outputs, recorded):
        sent = [float(line.split()[1]) for line in lines if line.startswith("sent ")]
        # Each onset with the latest beep sent before it: catching up after
        # the stall may drop a beep whole, and pairing in order would then
        # take every later one for its predecessor.
        pairs = []
        for arrival in onset_arrivals(data, marks, len(sent), period):
            earlier = [t for t in sent if t <= arrival]
            if earlier:
                pairs.append((earlier[-1], (arrival - earlier[-1]) * 1000))
        lost = len(sent) - len(pairs)
        before = statistics.median([d for t, d in pairs if t < stalled])
        after = [(t - stalled, d) for t, d in pairs if t >= stalled]
        off = [t for t, d in after if d - before > 5.0]
        back = "%.1f s" % (max(off) + period) if off and max(off) < after[-1][0] else (
            "never" if off else "at once")
        first = " ".join("%.0f" % d for _, d in after[:8])
        rest = max([d for _, d in after[8:]] or [0])
        print("stall %s quantum=%d stall=%d ms before median=%.1f ms after: %s ... max of the rest %.0f "
              "back within 5 ms: %s goal<=2 s beeps lost=%d" % (
                  name, args.quantum, args.stall_ms, before, first, rest, back, lost), flush=True)


def recorder_argv(kind, target):
    if kind == "gst":
        return h.gst_recorder(target, RATE)
    if kind == "parecord":
        return ["parecord", "--raw", "--device", target, "--rate", str(RATE), "--channels", "1", "--format", "s16le",
                "--latency-msec", "20"]
    return ["pw-record", "--target", target, "--rate", str(RATE), "--channels", "1", "--format", "s16", "-"]


def joins(args, tools):
    amplitude = 0.5
    second = h.sine_pcm(1.0, RATE, 440.0, amplitude)  # 440 whole periods: loops seamlessly
    results = {"ours": [], "pw-loopback": []}
    with private_graph(args) as pw, server(pw, tools) as s:
        loopback = h.Process(["pw-loopback", "--capture-props", "media.class=Audio/Sink node.name=bench.loop.sink",
                              "--playback-props", "media.class=Audio/Source node.name=bench.loop.source"], s.env)
        with loopback, h.Process([tools.engine, "play-mic", "--device-uid", h.UID, "--rate", str(RATE)], s.env,
                                 stdin=subprocess.PIPE) as play, \
                h.Process(["pw-cat", "--playback", "--target", "bench.loop.sink", "--rate", str(RATE), "--channels",
                           "1", "--format", "s16", "-"], s.env, stdin=subprocess.PIPE) as cat:
            if not play.stderr.wait_for("READY play-mic", 20):
                raise SystemExit("play-mic not ready: " + play.stderr.text())
            stop = threading.Event()
            feeder = threading.Thread(target=h.tone_to_all, args=((play, cat), second, RATE, stop), daemon=True)
            feeder.start()
            time.sleep(2.0)
            for _ in range(args.joins):
                with h.Process(recorder_argv(args.recorder, h.UID), s.env) as ours, \
                        h.Process(recorder_argv(args.recorder, "bench.loop.source"), s.env) as theirs:
                    readers = TimedReader(ours.proc.stdout), TimedReader(theirs.proc.stdout)
                    time.sleep(args.seconds)
                for name, r in zip(results, readers):
                    with r.lock:
                        results[name].append(h.holes_and_breaks(bytes(r.data), RATE))
                time.sleep(0.3)
            stop.set()
            feeder.join(5)
    for name, runs in results.items():
        heard = [r for r in runs if r is not None]
        with_hole = [r for r in heard if r[0]]
        longest = max([max(r[0]) for r in with_hole] or [0])
        lead = [r[2] for r in heard]
        print("joins %s recorder=%s quantum=%d joins=%d heard=%d with-hole=%d longest-hole=%.1f ms "
              "discontinuities=%s silence-first median=%.1f ms max=%.1f ms" % (
                  name, args.recorder, args.quantum, len(runs), len(heard), len(with_hole), longest,
                  "/".join(str(r[1]) for r in heard), statistics.median(lead) if lead else 0, max(lead or [0])),
              flush=True)


def tone(args, tools):
    hub = args.hub or os.path.join(here, "..", "..", "hub", "dist", "audio", "index.js")
    busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(args.busy)]
    try:
        with PrivatePipeWire(quantum=1024) as pw, server(pw, tools) as s:
            for _ in range(args.runs):
                with h.Process(recorder_argv("parecord", h.UID), s.env) as rec:
                    reader = TimedReader(rec.proc.stdout)
                    time.sleep(1.0)
                    answer = subprocess.run(["node", os.path.join(here, "hub_tone.js"), hub, tools.engine, "2"],
                                            env=s.env, capture_output=True, text=True, timeout=30)
                    time.sleep(0.5)
                with reader.lock:
                    samples = h.pcm_samples(bytes(reader.data))
                level = max((abs(v) for v in samples), default=0.0)
                loud = [i for i, v in enumerate(samples) if abs(v) > 0.01 * level] if level > 0.05 else []
                if not loud:
                    print("tone heard=no answer=%s" % answer.stdout.strip(), flush=True)
                    continue
                gaps, run = [], 0
                for v in samples[loud[0]:loud[-1] + 1]:
                    if abs(v) < 0.005 * level:
                        run += 1
                    else:
                        if run >= RATE // 1000:
                            gaps.append(run * 1000.0 / RATE)
                        run = 0
                print("tone busy=%d length=%.3f s goal=2.000 s gaps=%d longest=%.1f ms answer=%s" % (
                    args.busy, (loud[-1] - loud[0] + 1) / RATE, len(gaps), max(gaps or [0]),
                    answer.stdout.strip() or answer.stderr.strip()), flush=True)
    finally:
        for b in busy:
            b.kill()
            b.wait()


def cpu_seconds(pid):
    """Time on a processor of every thread of pid, in nanoseconds' precision
    (the scheduler's own count; /proc/PID/stat's ticks are 10 ms, too coarse
    for a process that uses a few of them a second)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total / 1e9


@contextlib.contextmanager
def pacemaker(s, quantum, seconds):
    """A pw-cat playing silence into the graph's null sink, linked before
    both jobs. The driver wakes the followers that have nothing upstream in
    the order they joined, and on a machine with few cores the first one
    wakes on an idle core, which costs it far more per cycle (on a small
    virtual machine, more than the whole cycle's work). Without this, the
    virtual microphone's source is that first follower and pw-loopback,
    which follows its player, never is."""
    with h.Process(["pw-cat", "--playback", "--target", "speakers", "--rate", str(RATE), "--channels", "1",
                    "--format", "s16", "--latency", str(quantum), "-"], s.env, stdin=subprocess.PIPE) as cat:
        feeder = threading.Thread(target=h.pace, args=(cat.proc, bytes(2 * RATE * int(seconds)), RATE, 1),
                                  daemon=True)
        feeder.start()
        deadline = time.monotonic() + 10
        while not any((o.get("info") or {}).get("state") == "running" and
                      (o.get("info") or {}).get("props", {}).get("node.name") == "pw-cat" for o in h.pw_dump(s.pw)):
            if time.monotonic() > deadline:
                raise SystemExit("the pacemaker never ran")
            time.sleep(0.05)
        yield


def cpu(args, tools):
    """Each run starts its own graph: which followers the driver wakes first
    is set as they join and holds for the run, so one run shows one order
    and --runs shows the spread."""
    ratios = [cpu_run(args, tools) for _ in range(args.runs)]
    if args.runs > 1:
        print("cpu quantum=%d runs=%d ratio median=%.2f min=%.2f max=%.2f goal<=1.2" % (
            args.quantum, args.runs, statistics.median(ratios), min(ratios), max(ratios)))


def cpu_run(args, tools):
    pcm = h.sine_pcm(args.seconds + 4, RATE)
    with private_graph(args) as pw, server(pw, tools) as s:
        with pacemaker(s, args.quantum, args.seconds + 30) if not args.no_pacemaker else contextlib.nullcontext(), \
                beside_loopback(s, args.quantum) as (rec, rec2, cat, loopback):
            reader, reader2 = TimedReader(rec.proc.stdout), TimedReader(rec2.proc.stdout)
            wait_linked(pw)
            with h.Process([tools.engine, "play-mic", "--device-uid", h.UID, "--rate", str(RATE)], s.env,
                           stdin=subprocess.PIPE) as play:
                feeders = [threading.Thread(target=h.pace, args=(p.proc, pcm, RATE, 1), daemon=True)
                           for p in (play, cat)]
                for f in feeders:
                    f.start()
                time.sleep(2)
                daemon, loop = pw.pid_of("pipewire"), loopback.proc.pid
                a0, p0, l0, t0 = cpu_seconds(s.proc.pid), cpu_seconds(daemon), cpu_seconds(loop), time.monotonic()
                time.sleep(args.seconds)
                a1, p1, l1, t1 = cpu_seconds(s.proc.pid), cpu_seconds(daemon), cpu_seconds(loop), time.monotonic()
                for f in feeders:
                    f.join(timeout=args.seconds + 10)
                play.proc.wait(timeout=20)
            heard, heard2 = len(reader.data) / 2 / RATE, len(reader2.data) / 2 / RATE
    wall = t1 - t0
    ours, theirs = 100 * (a1 - a0) / wall, 100 * (l1 - l0) / wall
    print("cpu quantum=%d seconds=%.1f%s audio-server=%.2f %% pw-loopback=%.2f %% ratio=%.2f goal<=1.2 "
          "pipewire=%.2f %% (of one core; %.1f s and %.1f s recorded)" % (
              args.quantum, wall, " no-pacemaker" if args.no_pacemaker else "", ours, theirs,
              ours / theirs if theirs > 0 else float("inf"), 100 * (p1 - p0) / wall, heard, heard2), flush=True)
    return ours / theirs if theirs > 0 else float("inf")


def restart(args, tools):
    times = []
    with PrivatePipeWire() as pw, server(pw, tools) as s:
        with h.Process([tools.engine, "play-mic", "--device-uid", h.UID, "--rate", str(RATE)], s.env,
                       stdin=subprocess.PIPE) as play:
            feeder = threading.Thread(target=h.pace, args=(play.proc, h.sine_pcm(120, RATE), RATE, 1), daemon=True)
            feeder.start()
            for _ in range(args.runs):
                pw.kill_daemons()
                time.sleep(0.5)
                pw._spawn(["pipewire"], "pipewire")
                while not pw._quiet(["pw-cli", "info", "0"]):
                    time.sleep(0.005)
                answered = time.monotonic()
                pw._spawn(["wireplumber"], "wireplumber")
                pw._spawn(["pipewire-pulse"], "pipewire-pulse")
                deadline = answered + 20
                while h.UID not in {p.get("node.name") for _, p in h.pw_nodes(pw)}:
                    if time.monotonic() > deadline:
                        raise SystemExit("the source never came back: " + s.log())
                    time.sleep(0.01)
                times.append((time.monotonic() - answered) * 1000)
                pw._wait(time.monotonic() + 15, pw._defaults_ready, "the defaults")
    print("restart runs=%d source back after PipeWire answered: median=%.0f ms max=%.0f ms min=%.0f ms goal<=2000 ms"
          % (len(times), statistics.median(times), max(times), min(times)))


def list_devices(args, tools):
    with PrivatePipeWire() as pw:
        for i in range(args.nodes // 2):
            pw.run(["pactl", "load-module", "module-null-sink", "sink_name=bench_sink_%d" % i])
            pw.run(["pactl", "load-module", "module-null-sink", "sink_name=bench_source_%d" % i,
                    "media.class=Audio/Source/Virtual"])
        with server(pw, tools) as s:
            s.wait_for_devices(lambda d: len(d) >= args.nodes + 2, seconds=30)
            times = []
            for _ in range(args.runs):
                t = time.monotonic()
                r = s.engine("list-devices")
                times.append((time.monotonic() - t) * 1000)
                if r.returncode != 0:
                    raise SystemExit("list-devices failed: %s" % r.stderr)
            count = len(s.list_devices())
    print("list-devices devices=%d runs=%d median=%.1f ms max=%.1f ms min=%.1f ms goal<=50 ms" % (
        count, args.runs, statistics.median(times), max(times), min(times)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("server")
    parser.add_argument("engine")
    parser.add_argument("plugins")
    sub = parser.add_subparsers(dest="what", required=True)
    lat = sub.add_parser("latency")
    lat.add_argument("--quantum", type=int, default=1024)
    lat.add_argument("--beeps", type=int, default=20)
    lat.add_argument("--default", action="store_true")
    lat.add_argument("--runs", type=int, default=1)
    lat.add_argument("--beside", action="store_true")
    c = sub.add_parser("cpu")
    c.add_argument("--quantum", type=int, default=1024)
    c.add_argument("--seconds", type=float, default=20)
    c.add_argument("--default", action="store_true")
    c.add_argument("--no-pacemaker", action="store_true")
    c.add_argument("--runs", type=int, default=1)
    cr = sub.add_parser("creep")
    cr.add_argument("--minutes", type=float, default=10)
    cr.add_argument("--quantum", type=int, default=1024)
    cr.add_argument("--late-every", type=float, default=30)
    cr.add_argument("--late-ms", type=float, default=20)
    st = sub.add_parser("stall")
    st.add_argument("--quantum", type=int, default=1024)
    st.add_argument("--stall-ms", type=int, default=300)
    j = sub.add_parser("joins")
    j.add_argument("--quantum", type=int, default=1024)
    j.add_argument("--default", action="store_true")
    j.add_argument("--joins", type=int, default=10)
    j.add_argument("--recorder", choices=("pw-record", "parecord", "gst"), default="pw-record")
    j.add_argument("--seconds", type=float, default=0.6)
    t = sub.add_parser("tone")
    t.add_argument("--runs", type=int, default=5)
    t.add_argument("--busy", type=int, default=2)
    t.add_argument("--hub")
    rs = sub.add_parser("restart")
    rs.add_argument("--runs", type=int, default=5)
    lst = sub.add_parser("list")
    lst.add_argument("--nodes", type=int, default=64)
    lst.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    {"latency": latency, "cpu": cpu, "list": list_devices, "restart": restart, "creep": creep,
     "stall": stall, "joins": joins, "tone": tone}[args.what](args, args)


if __name__ == "__main__":
    main()
