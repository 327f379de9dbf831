"""What the PipeWire tests share: a private graph (support/private_pipewire.py) with
`audio-server --pipewire` on it, the engine and PipeWire's own clients as
peers, and the signal checks. Standard library only.

Every process gets a deadline and is ended by the context managers even when
a test fails."""
import array
import itertools
import json
import math
import os
import signal
import subprocess
import threading
import time

from support.audio_server import AudioServer
from support.private_pipewire import PrivatePipeWire
from support.processes import Collector, Lines, stop
from vmic_harness import UID


class Tools:
    def __init__(self, server, engine, watch, plugins):
        self.server, self.engine, self.watch, self.plugins = server, engine, watch, plugins


class Server(AudioServer):
    """audio-server --pipewire on the private graph, on a socket of its own."""

    def __init__(self, pw, tools, plugins=False, extra_args=()):
        super().__init__(tools.server, pipewire=True, plugins=tools.plugins if plugins else None, args=extra_args,
                         env=pw.env, ready_seconds=20.0, socket_name="audio.sock", prefix="pw-server-")
        self.pw, self.tools = pw, tools

    def engine(self, *args, timeout=20, stdin=None):
        return subprocess.run([self.tools.engine] + list(args), env=self.env, capture_output=True,
                              timeout=timeout, input=stdin)

    def list_devices(self):
        r = self.engine("list-devices")
        if r.returncode != 0:
            raise AssertionError("list-devices: %d %s" % (r.returncode, r.stderr.decode()))
        return json.loads(r.stdout)

    def wait_for_devices(self, predicate, seconds=10.0):
        end = time.monotonic() + seconds
        devices = None
        while time.monotonic() < end:
            devices = self.list_devices()
            if predicate(devices):
                return devices
            time.sleep(0.1)
        raise AssertionError("devices never as expected: %s" % json.dumps(devices, ensure_ascii=False))


def graph_with_server(case, tools):
    """A private graph and the audio server on it with the plug-ins, both
    stopped by the test case's clean-ups (also when it fails): (pw, server)."""
    pw = PrivatePipeWire()
    pw.start()
    case.addCleanup(pw.stop)
    server = Server(pw, tools, plugins=True)
    server.__enter__()
    case.addCleanup(server.__exit__, None, None, None)
    return pw, server


class Process:
    """A peer process with its stderr (or stdout) lines collected; stopped on exit."""

    def __init__(self, args, env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stop_signal=signal.SIGTERM):
        self.proc = subprocess.Popen(args, env=env, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
        self.stderr = Lines(self.proc.stderr)
        self.stop_signal = stop_signal

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        stop(self.proc, self.stop_signal)


def pw_dump(pw):
    """The graph's objects. A graph that changes while it is dumped comes with
    updates after the first document; the first one is the graph."""
    dump, _ = json.JSONDecoder().raw_decode(pw.run(["pw-dump"], timeout=20).stdout.lstrip())
    return dump


def pw_nodes(pw):
    """Every node of the graph: (id, props)."""
    return [(o["id"], o["info"]["props"]) for o in pw_dump(pw)
            if o.get("type") == "PipeWire:Interface:Node" and o.get("info")]


def our_nodes(pw, server_pid):
    """Nodes of the graph that belong to the given audio-server process."""
    dump = pw_dump(pw)
    clients = {o["id"] for o in dump if o.get("type") == "PipeWire:Interface:Client"
               and str(o["info"]["props"].get("application.process.id")) == str(server_pid)}
    return [o["info"]["props"].get("node.name") for o in dump
            if o.get("type") == "PipeWire:Interface:Node" and o.get("info")
            and o["info"]["props"].get("client.id") in clients]


def sine_pcm(seconds, rate, freq=440.0, amplitude=0.5, channels=1):
    n = int(seconds * rate)
    a = array.array("h", bytes(2 * n * channels))
    for i in range(n):
        v = int(round(amplitude * 32767 * math.sin(2 * math.pi * freq * i / rate)))
        for c in range(channels):
            a[i * channels + c] = v
    return a.tobytes()


def pace(proc, pcm, rate, channels, chunk_ms=10, lead_ms=100, stop=None, dry=None):
    """Writes PCM to proc's stdin at real-time pace, lead_ms ahead of real
    time (as a live source with a little buffering does: play-mic fills gaps
    in its input with silence), then closes it. With stop (an event), pcm
    plays over and over until stop is set (whole periods of a tone join
    seamlessly). With dry (a list), the feeder notes where it fell more than
    its lead behind: a loaded machine may not run this process for a while,
    and what play-mic was never given it cannot play. Each entry is (the
    second of the PCM where what had been written ran out, the second of the
    PCM that was due when the feeder ran again), both from the first write."""
    chunk = rate * chunk_ms // 1000 * 2 * channels
    start = time.monotonic()
    try:
        for i, off in enumerate(itertools.count(0, chunk) if stop else range(0, len(pcm), chunk)):
            if stop is not None:
                if stop.is_set():
                    break
                off %= len(pcm)
            now = time.monotonic() - start
            written = i * chunk_ms / 1000.0
            if dry is not None and i > 0 and now > written:
                dry.append((written, now))
            proc.stdin.write(pcm[off:off + chunk])
            proc.stdin.flush()
            delay = start + ((i + 1) * chunk_ms - lead_ms) / 1000.0 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
    except (BrokenPipeError, ValueError):  # the reader gone, or its pipe closed by the test's end
        pass
    finally:
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass


def wav_samples(path, channel=0):
    """The first channel of a 16-bit or float WAV file as floats in [-1, 1]."""
    import wave
    try:
        with wave.open(path, "rb") as w:
            ch, width, frames = w.getnchannels(), w.getsampwidth(), w.readframes(w.getnframes())
        if width != 2:
            raise AssertionError("unexpected sample width %d" % width)
        a = array.array("h", frames)
        return [a[i] / 32768.0 for i in range(channel, len(a), ch)]
    except wave.Error:
        raise AssertionError("not a 16-bit PCM WAV: " + path)


def pcm_samples(data, channels=1, channel=0):
    a = array.array("h", data[:len(data) // 2 * 2])
    return [a[i] / 32768.0 for i in range(channel, len(a), channels)]


def rms(samples):
    return math.sqrt(sum(x * x for x in samples) / len(samples)) if samples else 0.0


def sine_fit(samples, rate, freq):
    """Fits a sine of the given frequency to a window: returns (correlation, amplitude)."""
    n = len(samples)
    if n == 0:
        return 0.0, 0.0
    w = 2 * math.pi * freq / rate
    s = sum(x * math.sin(w * i) for i, x in enumerate(samples))
    c = sum(x * math.cos(w * i) for i, x in enumerate(samples))
    amp = 2 * math.sqrt(s * s + c * c) / n
    energy = sum(x * x for x in samples)
    model = amp * amp * n / 2
    corr = math.sqrt(model / energy) if energy > 0 else 0.0
    return min(corr, 1.0), amp


def pitch(samples, rate):
    """The frequency of a window from its rising zero crossings (linearly
    interpolated between samples): whole periods over the time they span."""
    crossings = [i - 1 + samples[i - 1] / (samples[i - 1] - samples[i])
                 for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    if len(crossings) < 2:
        return 0.0
    return (len(crossings) - 1) * rate / (crossings[-1] - crossings[0])


def discontinuities(samples, rate, freq, amplitude):
    """Sample indices where the signal leaves the sine it was on. A sine obeys
    x[i] = 2 cos(w) x[i-1] - x[i-2], so a sample that misses that by more than
    16-bit rounding allows is a break: a stretch skipped, repeated or silenced
    shows there even where its edges happen to meet smoothly."""
    k = 2 * math.cos(2 * math.pi * freq / rate)
    limit = 0.02 * amplitude + 0.002
    return [i for i in range(2, len(samples)) if abs(samples[i] - k * samples[i - 1] + samples[i - 2]) > limit]


def holes_and_breaks(data, rate, freq=440.0):
    """Holes (runs of 1 ms or more below 2 % of the amplitude after the tone
    began: a sine is that low for a few samples only) and discontinuities
    (clusters of samples off their sine, discontinuities) of a recording,
    and how long it was silent before the tone."""
    samples = pcm_samples(data)
    # The level the graph's channel mixing gives the tone, from the recording.
    amplitude = max((abs(v) for v in samples), default=0.0)
    if amplitude < 0.05:
        return None
    start = next((i for i, v in enumerate(samples) if abs(v) > 0.5 * amplitude), None)
    if start is None:
        return None
    tail = samples[start:]
    holes, run = [], 0
    for v in tail:
        if abs(v) < 0.02 * amplitude:
            run += 1
        else:
            if run >= rate // 1000:
                holes.append(run * 1000.0 / rate)
            run = 0
    breaks, last = 0, -rate
    for i in discontinuities(tail, rate, freq, amplitude):
        if i - last > rate // 100:  # one break per 10 ms
            breaks += 1
        last = i
    return holes, breaks, start * 1000.0 / rate


def gst_recorder(target, rate):
    """GStreamer's PulseAudio source recording target to standard output
    (16-bit mono), at pulsesrc's own buffering, as a GStreamer application
    records."""
    return ["gst-launch-1.0", "-q", "pulsesrc", "device=" + target, "!", "audioconvert", "!", "audioresample", "!",
            "audio/x-raw,format=S16LE,rate=%d,channels=1" % rate, "!", "fdsink", "fd=1", "sync=false"]


LOOP_SINK, LOOP_SOURCE = "test.loop.sink", "test.loop.source"
LOOP_SOURCE_NAME = "Test loopback source"


def tone_beside_loopback(case, server, engine, rate, settle=2.0, lead_ms=100):
    """A continuous 440 Hz tone from one paced writer into play-mic (the
    virtual microphone) and, side by side, into pw-loopback's sink through
    pw-cat, so pw-loopback's source (LOOP_SOURCE, described as
    LOOP_SOURCE_NAME) carries the same audio in the same moments. Everything
    is stopped by the case's clean-ups; returns once both have run for
    `settle` seconds. The writer is lead_ms ahead of real time. Returns the
    processes: play-mic, pw-cat and pw-loopback."""
    def start(argv, **kw):
        p = Process(argv, server.env, **kw)
        case.addCleanup(p.__exit__, None, None, None)
        return p
    loopback = start(["pw-loopback", "--capture-props", "media.class=Audio/Sink node.name=" + LOOP_SINK,
           "--playback-props", "media.class=Audio/Source node.name=%s node.description=\"%s\"" % (
               LOOP_SOURCE, LOOP_SOURCE_NAME)])
    play = start([engine, "play-mic", "--device-uid", UID, "--rate", str(rate)], stdin=subprocess.PIPE)
    case.assertTrue(play.stderr.wait_for("READY play-mic", 20), play.stderr.text())
    cat = start(["pw-cat", "--playback", "--target", LOOP_SINK, "--rate", str(rate), "--channels", "1",
                 "--format", "s16", "-"], stdin=subprocess.PIPE)
    stopped = threading.Event()
    case.addCleanup(stopped.set)
    # 440 whole periods: it loops seamlessly.
    threading.Thread(target=tone_to_all, args=((play, cat), sine_pcm(1.0, rate), rate, stopped, lead_ms),
                     daemon=True).start()
    time.sleep(settle)
    return play, cat, loopback


def tone_to_all(procs, pcm, rate, stopped, lead_ms=100):
    """One paced writer for every one of procs (Process): the same 10 ms of
    pcm (looped) to each in turn, lead_ms ahead of real time, until stopped
    (an event) is set or every reader has gone. A reader whose pipe is full (its
    stream stopped taking audio) misses that chunk, so it never holds up the
    others: each write is smaller than the pipe's atomic size, so it goes
    whole or not at all."""
    # Real-time priority for this thread when allowed, as a live source has:
    # a writer that busy loops keep from running makes holes of its own.
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(20))
    except (OSError, AttributeError):
        pass
    chunk = rate // 100 * 2
    # Descriptors of its own: a clean-up that closes a pipe while this
    # thread writes must not leave it writing to whatever gets that number.
    fds = [os.dup(p.proc.stdin.fileno()) for p in procs]
    try:
        for fd in fds:
            os.set_blocking(fd, False)
        began = time.monotonic()
        i = 0
        while not stopped.is_set():
            off = (i * chunk) % len(pcm)
            for fd in list(fds):
                try:
                    os.write(fd, pcm[off:off + chunk])
                except BlockingIOError:
                    pass
                except OSError:  # that reader gone: the others go on
                    fds.remove(fd)
                    os.close(fd)
            if not fds:
                return
            i += 1
            delay = began + (i * 10 - lead_ms) / 1000.0 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
    finally:
        for fd in fds:
            os.close(fd)
