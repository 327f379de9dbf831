#!/usr/bin/env python3
"""play-mic and capture-device end to end: the engine binary against a
private audio server per test, with simulated devices that record what they
play or produce a numbered test pattern.

usage: streaming_test.py ENGINE AUDIO_SERVER AUDIO_CTL
"""
import math
import os
import signal
import struct
import subprocess
import sys
import threading
import time
import unittest

from support.audio_server import AudioServer as PrivateAudioServer

ENGINE, SERVER, CTL = sys.argv[1], sys.argv[2], sys.argv[3]
RATE = 48000
PATTERN_WORLD_DEVICE = {"name": "Pattern Mic", "uid": "pmic", "input": [2], "signal": "pattern"}


class AudioServer(PrivateAudioServer):
    """A private audio server in a temporary folder; devices named in
    `recording` record what they play to <folder>/<uid>.wav."""

    def __init__(self, devices, default_output=None, default_input=None, recording=()):
        def world(folder):
            world = {"devices": []}
            for d in devices:
                d = dict(d)
                if d["uid"] in recording:
                    d["record"] = os.path.join(folder, d["uid"] + ".wav")
                world["devices"].append(d)
            if default_output:
                world["defaultOutput"] = default_output
            if default_input:
                world["defaultInput"] = default_input
            return world

        super().__init__(SERVER, world=world, test_controls=True, log=False)
        self.start()

    def recording_path(self, uid):
        return self.path(uid + ".wav")

    def ctl(self, *args):
        return subprocess.run([CTL, *args], env=self.env, capture_output=True, timeout=10)

    def recorded(self, uid):
        """Completes the device's recording and returns its 16-bit samples."""
        self.ctl("stop-recording", uid)
        with open(self.recording_path(uid), "rb") as f:
            data = f.read()
        channels = struct.unpack_from("<H", data, 22)[0]
        samples = struct.unpack_from("<%dh" % ((len(data) - 44) // 2), data, 44)
        return channels, samples

    def wait_played(self, uid, count, timeout=5.0):
        """Waits until the device's recording holds `count` non-zero samples
        (the recorder appends every 20 ms and keeps the file valid)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with open(self.recording_path(uid), "rb") as f:
                data = f.read()
            samples = struct.unpack_from("<%dh" % ((len(data) - 44) // 2), data, 44) if len(data) > 44 else ()
            if sum(1 for v in samples if v != 0) >= count:
                return True
            time.sleep(0.02)
        return False


def pcm(samples):
    return struct.pack("<%dh" % len(samples), *samples)


def ramp(count, start=1):
    """Distinct non-zero 16-bit values, so a lost, doubled or moved sample shows."""
    return [((start + i) % 32000) + 1 for i in range(count)]


def nonzero_span(samples):
    idx = [i for i, v in enumerate(samples) if v != 0]
    return samples[idx[0]:idx[-1] + 1] if idx else []


class Engine:
    """One engine process with pipes; stderr collected in the background."""

    def __init__(self, server, *args, stdout=subprocess.DEVNULL):
        self.proc = subprocess.Popen([ENGINE, *args], stdin=subprocess.PIPE, stdout=stdout, stderr=subprocess.PIPE,
                                     env=server.env)
        self.err = b""
        self.ready = threading.Event()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stderr:
            self.err += line
            if line.startswith(b"READY"):
                self.ready.set()
        self.ready.set()

    def wait_ready(self, test):
        test.assertTrue(self.ready.wait(10), "no readiness line")

    def write_paced(self, data, chunk, rate_bytes, lead=0.1):
        """Writes data in chunks at real-time pace, `lead` seconds ahead."""
        start = time.monotonic() - lead
        for i in range(0, len(data), chunk):
            due = start + i / rate_bytes
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            self.proc.stdin.write(data[i:i + chunk])
            self.proc.stdin.flush()

    def finish(self, timeout=10):
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        code = self.proc.wait(timeout)
        self.proc.stderr.close()
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class StreamingCase(unittest.TestCase):
    def server(self, *args, **kw):
        s = AudioServer(*args, **kw)
        self.addCleanup(s.close)
        return s

    def engine(self, server, *args, **kw):
        e = Engine(server, *args, **kw)
        self.addCleanup(e.kill)
        return e


MONO_OUT = {"name": "Mono Out", "uid": "mono", "output": [1]}
STEREO_OUT = {"name": "Stereo Out", "uid": "stereo", "output": [2]}


class PlayMic(StreamingCase):
    def test_paced_audio_arrives_unchanged(self):
        # 1-byte chunks go as fast as the pipe takes them: 0.2 s of audio fits the ring.
        for label, chunk, seconds, pace in (("4096-byte chunks", 4096, 1.0, 2 * RATE), ("1-byte chunks", 1, 0.2, 1e9)):
            with self.subTest(label):
                s = self.server([MONO_OUT], recording=["mono"])
                e = self.engine(s, "play-mic", "--device-uid", "mono")
                e.wait_ready(self)
                sent = ramp(int(RATE * seconds))
                if chunk == 1:
                    data, fd = pcm(sent), e.proc.stdin.fileno()
                    for i in range(len(data)):
                        os.write(fd, data[i:i + 1])
                else:
                    e.write_paced(pcm(sent), chunk, pace)
                # The stop is immediate: the tail must have played before input ends.
                self.assertTrue(s.wait_played("mono", len(sent)))
                self.assertEqual(e.finish(), 0)
                _, played = s.recorded("mono")
                # A loaded machine may starve the queue for a moment: silence may come
                # in between, but every sample arrives, whole and in order.
                self.assertEqual([v for v in played if v != 0], sent)
                self.assertEqual(e.err, b"READY play-mic rate=48000 ch=1 device=mono\n")

    def test_stereo_frames_keep_their_channels(self):
        s = self.server([STEREO_OUT], recording=["stereo"])
        e = self.engine(s, "play-mic", "--device-uid", "stereo", "--channels", "2")
        e.wait_ready(self)
        left, right = ramp(RATE // 2), ramp(RATE // 2, start=20000)
        e.write_paced(pcm([v for pair in zip(left, right) for v in pair]), 4096, 4 * RATE)
        self.assertTrue(s.wait_played("stereo", 2 * len(right)))
        self.assertEqual(e.finish(), 0)
        _, played = s.recorded("stereo")
        frames = [f for f in zip(played[0::2], played[1::2]) if f != (0, 0)]
        self.assertEqual(frames, list(zip(left, right)))

    def test_burst_plays_only_the_newest_quarter_second(self):
        s = self.server([MONO_OUT], recording=["mono"])
        e = self.engine(s, "play-mic", "--device-uid", "mono")
        e.wait_ready(self)
        sent = ramp(RATE)
        e.proc.stdin.write(pcm(sent))
        e.proc.stdin.flush()
        time.sleep(0.6)
        self.assertEqual(e.finish(), 0)
        _, played = s.recorded("mono")
        span = [v for v in played if v != 0]
        # The newest 250 ms, whole; before them only what the queue took while the
        # burst was still arriving, in order; everything else dropped.
        newest = int(0.25 * RATE)
        self.assertEqual(span[-newest:], sent[-newest:])
        early = span[:-newest]  # from the burst's first 32000 samples, where the ramp only rises
        self.assertTrue(all(a < b for a, b in zip(early, early[1:])), early[:20])
        self.assertLess(len(span), RATE // 2)

    def test_pause_plays_silence_then_resumes_in_order(self):
        s = self.server([MONO_OUT], recording=["mono"])
        e = self.engine(s, "play-mic", "--device-uid", "mono")
        e.wait_ready(self)
        first, second = ramp(RATE // 4), ramp(RATE // 4, start=RATE // 4)
        # The pause falls inside a frame: its first byte waits for the second.
        e.write_paced(pcm(first) + pcm(second)[:1], 960, 2 * RATE)
        time.sleep(0.5)
        e.write_paced(pcm(second)[1:], 960, 2 * RATE)
        self.assertTrue(s.wait_played("mono", len(first) + len(second)))
        self.assertEqual(e.finish(), 0)
        self.assertEqual(e.err, b"READY play-mic rate=48000 ch=1 device=mono\n")
        span = list(nonzero_span(s.recorded("mono")[1]))
        gap = [i for i, v in enumerate(span) if v == 0]
        self.assertGreater(len(gap), int(0.3 * RATE))
        self.assertEqual([v for v in span if v != 0], first + second)

    def test_input_closed_at_once(self):
        s = self.server([MONO_OUT], recording=["mono"])
        e = self.engine(s, "play-mic", "--device-uid", "mono")
        e.wait_ready(self)
        self.assertEqual(e.finish(), 0)
        # An immediate stop may come before the device's first cycle, so the
        # recording holds silence or nothing, never audio.
        self.assertLessEqual(set(s.recorded("mono")[1]), {0})
        self.assertEqual(e.err, b"READY play-mic rate=48000 ch=1 device=mono\n")

    def test_device_binding(self):
        cases = [
            ("unknown UID warns and plays to the default output", ["--device-uid", "ghost"],
             b"Warning: failed to bind output device UID ghost, status=-66680\n"
             b"READY play-mic rate=48000 ch=1 device=ghost\n"),
            ("empty UID neither binds nor warns", ["--device-uid", ""], b"READY play-mic rate=48000 ch=1 device=\n"),
            ("no UID", [], b"READY play-mic rate=48000 ch=1 device=default\n"),
            ("input-only device cannot take output", ["--device-uid", "pmic"],
             b"Warning: failed to bind output device UID pmic, status=-66680\n"
             b"READY play-mic rate=48000 ch=1 device=pmic\n"),
        ]
        for label, args, expected in cases:
            with self.subTest(label):
                s = self.server([MONO_OUT, {"name": "Default", "uid": "dflt", "output": [1]}, PATTERN_WORLD_DEVICE],
                                default_output="dflt", recording=["mono", "dflt"])
                e = self.engine(s, "play-mic", *args)
                e.wait_ready(self)
                sent = ramp(RATE // 10)
                e.write_paced(pcm(sent), 960, 2 * RATE)
                self.assertTrue(s.wait_played("dflt", len(sent)))
                self.assertEqual(e.finish(), 0)
                self.assertEqual(e.err, expected)
                self.assertEqual([v for v in s.recorded("dflt")[1] if v != 0], sent)
                self.assertEqual(set(s.recorded("mono")[1]), set())

    def test_rates_and_channels_the_device_lacks_are_converted(self):
        for label, rate, channels in (("fractional rate", "44100.7", "1"), ("44100 stereo into 48000 mono", "44100", "2")):
            with self.subTest(label):
                s = self.server([MONO_OUT], recording=["mono"])
                e = self.engine(s, "play-mic", "--device-uid", "mono", "--rate", rate, "--channels", channels)
                e.wait_ready(self)
                ch, r = int(channels), float(rate)
                tone = [int(12000 * math.sin(2 * math.pi * 1000 * i / r)) for i in range(int(r * 0.5))]
                e.write_paced(pcm([v for v in tone for _ in range(ch)]), 4096, 2 * ch * r)
                time.sleep(0.2)
                self.assertEqual(e.finish(), 0)
                self.assertEqual(e.err, b"READY play-mic rate=%d ch=%s device=mono\n" % (int(r), channels.encode()))
                span = nonzero_span(s.recorded("mono")[1])
                # Half a second of a 1 kHz tone at the device's rate, at about the same level.
                self.assertAlmostEqual(sum(1 for v in span if v != 0) / RATE, 0.5, delta=0.03)
                # Rising crossings, with hysteresis so the resampler's faint ringing does not count.
                crossings, low = 0, False
                for v in span:
                    if v < -3000:
                        low = True
                    elif v > 3000 and low:
                        crossings, low = crossings + 1, False
                self.assertAlmostEqual(crossings, 500, delta=5)
                self.assertAlmostEqual(max(span), 12000, delta=800)

    def test_low_rates_keep_whole_samples_whatever_the_chunking(self):
        # At 8000 Hz mono (and 4000 Hz stereo) the ring holds 4000 bytes, less
        # than one 4096-byte read: every full read overflows it alone. A first
        # chunk of one byte (half a sample) must not shift the rest of the stream.
        for label, rate, channels in (("8000 Hz mono", 8000, 1), ("4000 Hz stereo", 4000, 2)):
            with self.subTest(label):
                device = {"name": "Slow Out", "uid": "slow", "output": [channels], "sampleRate": rate}
                s = self.server([device], recording=["slow"])
                e = self.engine(s, "play-mic", "--device-uid", "slow", "--rate", str(rate), "--channels", str(channels))
                e.wait_ready(self)
                sent = ramp(rate * channels)  # one second
                data = pcm(sent)
                fd = e.proc.stdin.fileno()
                os.write(fd, data[:1])
                time.sleep(0.3)
                # Faster than real time, so that reads come in full 4096-byte blocks.
                e.write_paced(data[1:], 4096, 3 * 2 * channels * rate, lead=0)
                time.sleep(0.5)
                self.assertEqual(e.finish(), 0)
                played = [v for v in s.recorded("slow")[1] if v != 0]
                # Oldest audio may be dropped, but what plays is whole samples of
                # the stream, in order, with no sample shifted into its neighbour.
                self.assertGreater(len(played), rate * channels // 20)
                positions = {v: i for i, v in enumerate(sent)}
                self.assertTrue(all(v in positions for v in played), played[:10])
                self.assertTrue(all(positions[a] < positions[b] for a, b in zip(played, played[1:])))
                if channels == 2:
                    self.assertTrue(all(positions[v] % 2 == i % 2 for i, v in enumerate(played)), "channels swapped")

    def test_odd_byte_counts_end_normally(self):
        s = self.server([MONO_OUT], recording=["mono"])
        e = self.engine(s, "play-mic", "--device-uid", "mono")
        e.wait_ready(self)
        e.proc.stdin.write(pcm(ramp(1000)) + b"\x01")
        self.assertEqual(e.finish(), 0)

    def test_server_going_away_does_not_hang_or_crash(self):
        s = self.server([MONO_OUT])
        e = self.engine(s, "play-mic", "--device-uid", "mono")
        e.wait_ready(self)
        e.write_paced(pcm(ramp(RATE // 10)), 960, 2 * RATE)
        s.proc.kill()
        s.proc.wait()
        e.write_paced(pcm(ramp(RATE // 2)), 960, 2 * RATE)
        self.assertEqual(e.proc.poll(), None)
        self.assertEqual(e.finish(5), 0)

    def test_server_coming_back_is_played_into_again(self):
        s = self.server([MONO_OUT], recording=["mono"])
        e = self.engine(s, "play-mic", "--device-uid", "mono")
        e.wait_ready(self)
        e.write_paced(pcm(ramp(RATE // 10)), 960, 2 * RATE)
        s.stop(signal.SIGKILL)
        os.remove(s.recording_path("mono"))
        s.start()  # as the socket's service starts it again
        writer = threading.Thread(target=e.write_paced, args=(pcm(ramp(2 * RATE)), 960, 2 * RATE), daemon=True)
        writer.start()
        self.assertTrue(s.wait_played("mono", RATE // 10, timeout=5), e.err)
        writer.join()
        self.assertEqual(e.finish(5), 0, e.err)
        self.assertNotIn(b"went away", e.err)

    def test_server_not_coming_back_ends_play_mic_with_a_line(self):
        s = self.server([MONO_OUT])
        e = self.engine(s, "play-mic", "--device-uid", "mono")
        e.wait_ready(self)
        e.write_paced(pcm(ramp(RATE // 10)), 960, 2 * RATE)
        s.stop(signal.SIGKILL)
        # Its input stays open: play-mic ends by itself.
        self.assertEqual(e.proc.wait(10), 1)
        line = b"play-mic: the audio server went away and none came back within 3 s\n"
        deadline = time.monotonic() + 5
        while not e.err.endswith(line) and time.monotonic() < deadline:
            time.sleep(0.02)  # the line, read on the engine's stderr thread
        self.assertTrue(e.err.endswith(line), e.err)


def pattern_frames(data, channels=2):
    samples = struct.unpack("<%dh" % (len(data) // 2), data[: len(data) // 2 * 2])
    return [tuple((v + 32768) for v in samples[i:i + channels]) for i in range(0, len(samples) - channels + 1, channels)]


class CaptureDevice(StreamingCase):
    def test_pattern_arrives_in_order_without_gaps_in_whole_buffers(self):
        s = self.server([PATTERN_WORLD_DEVICE])
        e = self.engine(s, "capture-device", "--device-uid", "pmic", stdout=subprocess.PIPE)
        e.wait_ready(self)
        data, reads = b"", []
        fd = e.proc.stdout.fileno()
        while len(data) < 2 * RATE * 4:
            time.sleep(0.05)  # writes of 3840 bytes are atomic in a pipe; reads gather whole ones
            chunk = os.read(fd, 1 << 20)
            reads.append(len(chunk))
            data += chunk
        self.assertTrue(all(n % 3840 == 0 for n in reads), reads)
        frames = pattern_frames(data)
        self.assertTrue(all((b - a) % 65536 == 1 for a, b in frames), "channels out of step")
        steps = [(frames[i][0] - frames[i - 1][0]) % 65536 for i in range(1, len(frames))]
        self.assertEqual(set(steps), {1})
        self.assertEqual(e.err, b"READY capture-device rate=48000 ch=2 device=pmic\n")

    def test_reader_closing_the_pipe_ends_with_exit_0(self):
        s = self.server([PATTERN_WORLD_DEVICE])
        e = self.engine(s, "capture-device", stdout=subprocess.PIPE)
        e.wait_ready(self)
        os.read(e.proc.stdout.fileno(), 3840)
        e.proc.stdout.close()
        self.assertEqual(e.proc.wait(10), 0)
        self.assertEqual(e.err, b"READY capture-device rate=48000 ch=2 device=default\n")

    def test_reader_that_stops_reading_keeps_it_alive_without_growth(self):
        s = self.server([PATTERN_WORLD_DEVICE])
        e = self.engine(s, "capture-device", stdout=subprocess.PIPE)
        e.wait_ready(self)

        def rss_kb():
            with open("/proc/%d/status" % e.proc.pid) as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmRSS"))

        time.sleep(1.0)
        before = rss_kb()
        time.sleep(3.0)
        self.assertIsNone(e.proc.poll())
        self.assertLess(rss_kb() - before, 1024)
        # Reading again resumes the stream, in order from where it stood.
        os.set_blocking(e.proc.stdout.fileno(), False)
        frames = pattern_frames(e.proc.stdout.read() or b"")
        self.assertGreater(len(frames), 1000)

    def test_unknown_uid_warns_and_records_from_the_default_input(self):
        s = self.server([PATTERN_WORLD_DEVICE])
        e = self.engine(s, "capture-device", "--device-uid", "ghost", "--channels", "1", stdout=subprocess.PIPE)
        e.wait_ready(self)
        data = e.proc.stdout.read(1920 * 10)
        self.assertEqual(len(data), 1920 * 10)
        self.assertEqual(e.err, b"Warning: failed to bind input device UID ghost, status=-66680\n"
                                b"READY capture-device rate=48000 ch=1 device=ghost\n")

    def test_source_going_away_leaves_a_silent_stream_that_the_reader_can_end(self):
        for label in ("server killed", "device removed"):
            with self.subTest(label):
                s = self.server([PATTERN_WORLD_DEVICE])
                e = self.engine(s, "capture-device", stdout=subprocess.PIPE)
                e.wait_ready(self)
                e.proc.stdout.read(3840 * 5)
                if label == "server killed":
                    s.proc.kill()
                    s.proc.wait()
                else:
                    self.assertEqual(s.ctl("remove-device", "pmic").returncode, 0)
                tail = e.proc.stdout.read(3840 * 50)  # the last pattern, then silence at the same pace
                self.assertEqual(tail[-3840:], bytes(3840))
                e.proc.stdout.close()
                self.assertEqual(e.proc.wait(10), 0)

    def test_injected_audio_reaches_the_capture(self):
        s = self.server([{"name": "Quiet Mic", "uid": "quiet", "input": [1]}])
        clip = ramp(4800)
        wav = os.path.join(s.dir, "clip.wav")
        with open(wav, "wb") as f:
            data = pcm(clip)
            f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
                    struct.pack("<IHHIIHH", 16, 1, 1, RATE, 2 * RATE, 2, 16) + b"data" + struct.pack("<I", len(data)) + data)
        e = self.engine(s, "capture-device", "--channels", "1", stdout=subprocess.PIPE)
        e.wait_ready(self)
        e.proc.stdout.read(1920 * 3)
        self.assertEqual(s.ctl("inject", "quiet", wav).returncode, 0)
        got = e.proc.stdout.read(1920 * 40)
        samples = struct.unpack("<%dh" % (len(got) // 2), got)
        self.assertEqual(list(nonzero_span(samples)), clip)


class StandardStreams(StreamingCase):
    """A standard stream the caller closed is never taken over by the audio
    server's connection: reading it fails like end of input, writing it like
    any failed write."""

    def run_closed(self, server, args, closed, stdin=None, timeout=10):
        redirect = {"stdin": "<&-", "stdout": ">&-", "stderr": "2>&-"}[closed]
        command = " ".join('"%s"' % a for a in (ENGINE, *args))
        p = subprocess.Popen(["sh", "-c", f"exec {command} {redirect}"], env=server.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = p.communicate(stdin, timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            return "still running", out, err
        return p.returncode, out, err

    def test_closed_standard_streams(self):
        cases = [
            # The queue is made before the read; closed input is its end.
            ("play-mic, input closed", ["play-mic", "--device-uid", "mono"], "stdin",
             (0, b"", b"READY play-mic rate=48000 ch=1 device=mono\n")),
            ("capture-device, output closed", ["capture-device", "--device-uid", "pmic"], "stdout",
             (74, b"", b"READY capture-device rate=48000 ch=2 device=pmic\n"
                       b"stdout write failed: errno=9 Bad file descriptor\n")),
        ]
        for label, args, closed, expected in cases:
            with self.subTest(label):
                s = self.server([MONO_OUT, PATTERN_WORLD_DEVICE], recording=["mono"])
                self.assertEqual(self.run_closed(s, args, closed), expected)

    def test_play_mic_with_standard_error_closed_still_plays(self):
        s = self.server([MONO_OUT], recording=["mono"])
        sent = ramp(RATE // 10)
        code, out, _ = self.run_closed(s, ["play-mic", "--device-uid", "mono"], "stderr", stdin=b"")
        self.assertEqual((code, out), (0, b""))
        # Now with audio: the readiness line fails, the stream does not.
        p = subprocess.Popen(["sh", "-c", f'exec "{ENGINE}" play-mic --device-uid mono 2>&-'], env=s.env,
                             stdin=subprocess.PIPE)
        try:
            time.sleep(0.3)
            p.stdin.write(pcm(sent))
            p.stdin.flush()
            self.assertTrue(s.wait_played("mono", len(sent)))
            p.stdin.close()
            self.assertEqual(p.wait(10), 0)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual([v for v in s.recorded("mono")[1] if v != 0], sent)

    def test_capture_device_to_a_full_disk_fails_loudly(self):
        s = self.server([PATTERN_WORLD_DEVICE])
        p = subprocess.run(["sh", "-c", f'exec "{ENGINE}" capture-device --device-uid pmic >/dev/full'], env=s.env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        self.assertEqual((p.returncode, p.stderr), (74, b"READY capture-device rate=48000 ch=2 device=pmic\n"
                                                       b"stdout write failed: errno=28 No space left on device\n"))


class Refusals(StreamingCase):
    def test_values_without_a_queue_layout_are_refused(self):
        s = self.server([MONO_OUT, PATTERN_WORLD_DEVICE])
        cases = [("nan", "1"), ("inf", "1"), ("-inf", "1"), ("-1", "1"), ("1e300", "1"), ("48000", "2147483648"),
                 ("48000", "4294967295")]
        for command in ("play-mic", "capture-device"):
            for rate, channels in cases:
                with self.subTest(command=command, rate=rate, channels=channels):
                    p = subprocess.run([ENGINE, command, "--rate", rate, "--channels", channels], env=s.env,
                                       capture_output=True, timeout=10, stdin=subprocess.DEVNULL)
                    self.assertEqual(p.returncode, 1)
                    self.assertEqual(p.stdout, b"")
                    self.assertEqual(p.stderr.count(b"\n"), 1, p.stderr)
                    self.assertIn(b"unsupported stream format", p.stderr)

    def test_formats_the_platform_refuses(self):
        s = self.server([MONO_OUT, PATTERN_WORLD_DEVICE])
        cases = [("play-mic", ["--rate", "1e9", "--channels", "64"], b"AudioQueueNewOutput failed: 1718449215\n"),
                 ("play-mic", ["--channels", "4000000"], b"AudioQueueNewOutput failed: 1718449215\n"),
                 ("play-mic", ["--channels", "0"], b"AudioQueueNewOutput failed: 1718449215\n"),
                 ("play-mic", ["--rate", "50"], b"AudioQueueAllocateBuffer failed: -66682\n"),
                 ("capture-device", ["--channels", "0"], b"AudioQueueNewInput failed: 1718449215\n"),
                 ("capture-device", ["--rate", "40"], b"AudioQueueAllocateBuffer failed: -66682\n")]
        for command, args, expected in cases:
            with self.subTest(command=command, args=args):
                p = subprocess.run([ENGINE, command, *args], env=s.env, capture_output=True, timeout=10,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual((p.returncode, p.stderr), (1, expected))

    def test_without_a_server_the_start_fails(self):
        env = dict(os.environ, AUDIO_SERVER_SOCKET="/nonexistent/audio.sock")
        for command in ("play-mic", "capture-device"):
            with self.subTest(command):
                p = subprocess.run([ENGINE, command], env=env, capture_output=True, timeout=20, stdin=subprocess.DEVNULL)
                lines = p.stderr.decode().splitlines()
                self.assertEqual((p.returncode, len(lines), lines[-1]), (1, 2, "AudioQueueStart failed: 1937010544"))
                self.assertTrue(lines[0].startswith("audio service not running: "), lines)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
