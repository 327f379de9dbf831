#!/usr/bin/env python3
"""A misbehaving client of the audio server: random, malformed and abandoned
requests, connections that never speak, event channels that are never read,
devices added and removed, streams opened and left open. Standard library
only; the same seed gives the same run.

It leaves alone what would change a well-behaved client's audio by design:
it sets properties and removes devices only on devices it added itself, and
it never records, injects or makes taps.

  wire_hammer.py --socket PATH --seconds N [--seed S] [--pause-ms MS]

Prints one summary line (requests sent, connections made) and exits 0.
"""
import argparse
import array
import random
import socket
import struct
import time

HELLO, EVENT_HELLO = 1, 2
HAS, SETTABLE, SIZE, GET, SET, ADD_LISTENER, REMOVE_LISTENER = 10, 11, 12, 13, 14, 15, 16
STREAM_OPEN, STREAM_CLOSE = 20, 21
LIST, PROCESSES, ADD_DEVICE, REMOVE_DEVICE, EXTENSION = 40, 41, 42, 43, 46
REPLY = 100


def fourcc(text):
    return struct.unpack(">I", text.encode())[0]


SELECTORS = [fourcc(s) for s in ("dev#", "dIn ", "dOut", "uidd", "lnam", "nsrt", "nsr#", "stm#", "strm", "bcls",
                                   "clas", "ownd", "uid ", "lmak", "tran", "fsiz", "goin", "slay", "prs#", "id2p",
                                   "plg#", "tap#", "sfmt", "pft ", "mute", "volm", "****")]
SCOPES = [fourcc(s) for s in ("glob", "inpt", "outp", "****")]


class Packet:
    def __init__(self, kind, request):
        self.data = bytearray(struct.pack("<II", kind, request))

    def u8(self, v):
        self.data += struct.pack("<B", v & 0xFF)
        return self

    def u32(self, v):
        self.data += struct.pack("<I", v & 0xFFFFFFFF)
        return self

    def f64(self, v):
        self.data += struct.pack("<d", v)
        return self

    def text(self, s):
        b = s.encode() if isinstance(s, str) else s
        return self.u32(len(b)).raw(b)

    def raw(self, b):
        self.data += b
        return self

    def address(self, selector, scope, element):
        return self.u32(selector).u32(scope).u32(element)

    def value(self, kind, payload):
        return self.u8(kind).text(payload)


class Hammer:
    def __init__(self, path, rng, pause):
        self.path, self.rng, self.pause = path, rng, pause
        self.requests = self.connections = 0
        self.silent = []   # connected, never a word
        self.abandoned = []  # said hello, then stopped reading
        self.own_devices = {}  # object id -> uid
        self.next_uid = 0

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.settimeout(2.0)
        try:
            s.connect(self.path)
        except OSError:
            s.close()
            return None
        self.connections += 1
        return s

    def send(self, s, packet):
        self.requests += 1
        try:
            s.send(bytes(packet.data), socket.MSG_DONTWAIT)
            return True
        except OSError:
            return False

    def reply(self, s, wait=0.5):
        """The next reply's bytes (closing any descriptor it carries), or None."""
        s.settimeout(wait)
        try:
            data, ancillary, _, _ = s.recvmsg(1 << 18, socket.CMSG_SPACE(16))
        except OSError:
            return None
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                for fd in array.array("i", payload[: len(payload) - len(payload) % 4]):
                    try:
                        socket.close(fd)
                    except OSError:
                        pass
        return data or None

    def hello(self, s):
        if not self.send(s, Packet(HELLO, 1).u32(1)):
            return None
        data = self.reply(s, 2.0)
        if not data or len(data) < 16:
            return None
        return struct.unpack_from("<I", data, 12)[0]

    def random_value(self):
        r = self.rng
        kind = r.choice([0, 1, 1, 2, 3, 255])
        size = r.choice([0, 1, 4, 8, 16, r.randint(0, 600)])
        return kind, bytes(r.getrandbits(8) for _ in range(size))

    def random_object(self):
        r = self.rng
        if self.own_devices and r.random() < 0.3:
            return r.choice(list(self.own_devices))
        return r.choice([0, 1, r.randint(2, 60), r.randint(2, 400), r.getrandbits(32)])

    def random_address(self):
        r = self.rng
        return (r.choice(SELECTORS) if r.random() < 0.9 else r.getrandbits(32), r.choice(SCOPES),
                r.choice([0, 0, 1, 2, 0xFFFFFFFF]))

    def device_json(self):
        r = self.rng
        self.next_uid += 1
        rate = r.choice([1, 8000, 22050, 44100, 48000, 96000])
        return ('{"name": "hammer %d", "uid": "hammer-%d", "input": [%d], "output": [%d], "sampleRate": %d, '
                '"availableRates": [%d, 48000], "bufferFrames": %d, "signal": "%s"}' % (
                    self.next_uid, self.next_uid, r.randint(0, 4), r.randint(0, 4), rate, rate,
                    r.choice([64, 256, 512, 4096]), r.choice(["silence", "pattern"]))), "hammer-%d" % self.next_uid

    def request(self, s, rid):
        """One random request; returns the packet and whether it is a well-formed one."""
        r = self.rng
        choice = r.random()
        obj = self.random_object()
        sel, scope, elem = self.random_address()
        if choice < 0.45:
            kind = r.choice([HAS, SETTABLE, SIZE, GET, GET, GET])
            p = Packet(kind, rid).u32(obj).address(sel, scope, elem)
            if kind in (SIZE, GET):
                p.value(*self.random_value())
            if kind == GET:
                p.u32(r.choice([0, 4, 8, 64, 4096, r.getrandbits(32)]))
            return p
        if choice < 0.55 and self.own_devices:
            # A property change, only ever on a device of our own.
            dev = r.choice(list(self.own_devices))
            rate = r.choice([48000.0, 44100.0, 1.0, -1.0, float("nan")])
            return Packet(SET, rid).u32(dev).address(fourcc("nsrt"), fourcc("glob"), 0).value(0, b"").value(
                1, struct.pack("<d", rate))
        if choice < 0.62:
            return Packet(r.choice([ADD_LISTENER, REMOVE_LISTENER]), rid).u32(obj).address(sel, scope, elem)
        if choice < 0.72:
            return Packet(STREAM_OPEN, rid).u32(r.choice([0, obj, obj])).u32(r.randint(0, 1))
        if choice < 0.76:
            return Packet(STREAM_CLOSE, rid).u32(r.randint(0, 40))
        if choice < 0.82:
            return Packet(r.choice([LIST, PROCESSES]), rid)
        if choice < 0.86:
            text, uid = self.device_json()
            if r.random() < 0.2:
                text = text[: r.randint(0, len(text))]
            return Packet(ADD_DEVICE, rid).text(text)
        if choice < 0.89 and self.own_devices:
            return Packet(REMOVE_DEVICE, rid).text(self.own_devices[r.choice(list(self.own_devices))])
        if choice < 0.91:
            return Packet(EXTENSION, rid).text(r.choice(["taps", "aggregates", "no-such-verb"])).text("")
        # Malformed: truncated, trailing bytes or an unknown type.
        p = Packet(r.choice([GET, SET, STREAM_OPEN, ADD_DEVICE, 77, 0, REPLY]), rid)
        p.raw(bytes(r.getrandbits(8) for _ in range(r.randint(0, 12))))
        return p

    def session(self):
        r = self.rng
        s = self.connect()
        if not s:
            return
        if self.hello(s) is None:
            s.close()
            return
        read = r.random() < 0.7
        for rid in range(2, 2 + r.randint(5, 120)):
            p = self.request(s, rid)
            added = p.data[:4] == struct.pack("<I", ADD_DEVICE)
            if not self.send(s, p):
                break
            if read:
                data = self.reply(s)
                if data is None:
                    break
                if added and len(data) >= 16 and struct.unpack_from("<i", data, 8)[0] == 0:
                    text = data[16:].decode(errors="replace")
                    if text.isdigit():
                        # The uid is in the request; recover it from there.
                        body = bytes(p.data[12:]).decode(errors="replace")
                        start = body.find('"uid": "') + 8
                        self.own_devices[int(text)] = body[start: body.find('"', start)]
                removed = p.data[:4] == struct.pack("<I", REMOVE_DEVICE)
                if removed and len(data) >= 12 and struct.unpack_from("<i", data, 8)[0] == 0:
                    uid = bytes(p.data[12:]).decode(errors="replace")
                    self.own_devices = {k: v for k, v in self.own_devices.items() if v != uid}
            if self.pause:
                time.sleep(self.pause)
        if r.random() < 0.2:
            self.keep(self.abandoned, s, 40)
        else:
            s.close()

    def event_hog(self):
        s = self.connect()
        if not s:
            return
        cid = self.hello(s)
        e = self.connect()
        if cid is None or not e:
            s.close()
            if e:
                e.close()
            return
        self.send(e, Packet(EVENT_HELLO, 1).u32(cid))
        star = fourcc("****")
        self.send(s, Packet(ADD_LISTENER, 2).u32(1).address(star, star, 0xFFFFFFFF))
        self.reply(s)
        self.keep(self.abandoned, (s, e), 40)

    def keep(self, pool, item, limit):
        pool.append(item)
        while len(pool) > limit:
            old = pool.pop(self.rng.randrange(len(pool)))
            for sock in old if isinstance(old, tuple) else (old,):
                sock.close()

    def garbage(self):
        s = self.connect()
        if not s:
            return
        for _ in range(self.rng.randint(1, 3)):
            self.send(s, Packet(self.rng.getrandbits(32), 1).raw(
                bytes(self.rng.getrandbits(8) for _ in range(self.rng.randint(0, 40)))))
        s.close()

    def step(self):
        r = self.rng.random()
        if r < 0.6:
            self.session()
        elif r < 0.75:
            self.garbage()
        elif r < 0.9:
            s = self.connect()
            if s:
                self.keep(self.silent, s, 200)
        else:
            self.event_hog()

    def close_all(self):
        for item in self.silent + self.abandoned:
            for sock in item if isinstance(item, tuple) else (item,):
                sock.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", required=True)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--pause-ms", type=float, default=0.0, help="pause after each request")
    args = parser.parse_args()
    hammer = Hammer(args.socket, random.Random(args.seed), args.pause_ms / 1000.0)
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        hammer.step()
    hammer.close_all()
    print("hammer: %d requests, %d connections in %.0f s" % (hammer.requests, hammer.connections, args.seconds))


if __name__ == "__main__":
    main()
