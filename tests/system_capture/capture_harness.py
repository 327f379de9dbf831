"""What the capture-system tests share, with the simulated server and on
PipeWire: the deadline of every wait and the level of one tone in captured
16-bit PCM (their processes and lines: support.processes)."""
import math
import struct

DEADLINE = 10.0


def tone_level(samples, frequency, rate):
    """Amplitude (full scale 1.0) of one frequency in 16-bit samples: the
    median over 50 ms windows. A stretch lost or repeated on a loaded machine
    shifts the tone's phase, and one sum over the whole would let the parts
    before and after cancel; here it costs a window."""
    window = max(rate // 20, 1)
    if len(samples) < 2 * window:
        return _coherent_level(samples, frequency, rate)
    levels = sorted(_coherent_level(samples[i:i + window], frequency, rate)
                    for i in range(0, len(samples) - window + 1, window))
    return levels[len(levels) // 2]


def _coherent_level(samples, frequency, rate):
    w = 2 * math.pi * frequency / rate
    c = sum(v * math.cos(w * i) for i, v in enumerate(samples))
    s = sum(v * math.sin(w * i) for i, v in enumerate(samples))
    return 2 * math.hypot(c, s) / max(len(samples), 1) / 32767


def left_channel(pcm, channels=2, frames=None):
    """The first channel of interleaved 16-bit PCM, its last `frames` only
    when given."""
    count = len(pcm) // (2 * channels)
    values = struct.unpack("<%dh" % (count * channels), pcm[:count * 2 * channels])
    left = values[::channels]
    return left[-frames:] if frames else left
