#!/usr/bin/env python3
"""Floods of connections against a private audio server: connections that
never speak are closed after the first-packet timeout, other clients are
served at the descriptor limit without the server spinning, and clients that
never read their events hold up nobody.

Usage: flood_test.py AUDIO_SERVER AUDIO_CTL ENGINE
"""
import os
import resource
import socket
import struct
import subprocess
import sys
import time
import unittest

import wire_hammer as wire
from support.audio_server import AudioServer

SERVER, CTL, ENGINE = (sys.argv[1:4] + [None] * 3)[:3]
FIRST_PACKET_TIMEOUT = 5.0  # AudioServer::kFirstPacketTimeoutMs
PER_PROCESS, IN_ALL = 64, 512  # AudioServer::kMaxConnectionsPerProcess, kMaxConnections
REFUSED = struct.unpack(">i", b"nope")[0]  # kAudioHardwareIllegalOperationError

# Run as a process of its own: greets COUNT connections to SOCKET, prints how
# many the server took, and holds them until its standard input closes.
HOLDER = """
import socket, struct, sys
held = []
for _ in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(5)
    s.connect(sys.argv[1])
    s.send(struct.pack("<III", 1, 1, 1))
    if struct.unpack_from("<i", s.recv(64), 8)[0] == 0:
        held.append(s)
print(len(held), flush=True)
sys.stdin.read()
"""
WORLD = {"devices": [{"name": "Mic", "uid": "mic", "input": [1]}, {"name": "Speakers", "uid": "spk", "output": [2]}]}


class Server(AudioServer):
    """audio-server in a folder of its own, optionally with few descriptors."""

    def __init__(self, files=None):
        super().__init__(SERVER, world=WORLD, files=files, prefix="audio-flood-")
        self.sockets = []

    def connect(self, timeout=1.0):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.settimeout(timeout)
        try:
            s.connect(self.socket)
        except OSError:
            s.close()
            return None
        self.sockets.append(s)
        return s

    def greeted(self):
        """A connection that has said hello, or None when the server refused it."""
        s = self.connect()
        if s is None:
            return None
        try:
            s.send(bytes(wire.Packet(wire.HELLO, 1).u32(1).data))
            reply = s.recv(64)
        except OSError:
            return None
        return s if len(reply) >= 16 else None

    def hello(self):
        """(socket, status, reason) of a new connection's Hello."""
        s = self.connect(timeout=5.0)
        reply = request(s, wire.Packet(wire.HELLO, 1).u32(1))
        status = struct.unpack_from("<i", reply, 8)[0]
        reason = ""
        if status != 0 and len(reply) >= 16:
            size = struct.unpack_from("<I", reply, 12)[0]
            reason = reply[16:16 + size].decode()
        return s, status, reason

    def ctl(self, *args, timeout=10):
        return subprocess.run([CTL, "--socket", self.socket] + list(args), capture_output=True, text=True,
                              timeout=timeout, env=self.env)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        for s in self.sockets:
            s.close()
        super().close()


def closed_by_peer(s, wait):
    s.settimeout(wait)
    try:
        return s.recv(64) == b""
    except (socket.timeout, BlockingIOError):
        return False
    except OSError:
        return True


def release(holder):
    """Ends a HOLDER process: its connections close with it."""
    for stream in (holder.stdin, holder.stdout):
        stream.close()
    holder.wait(10)


def request(s, packet, wait=5.0):
    s.settimeout(wait)
    s.send(bytes(packet.data))
    return s.recv(1 << 16)


class Flood(unittest.TestCase):
    def test_silent_connections_are_closed_and_greeted_ones_kept(self):
        with Server() as server:
            silent = [server.connect() for _ in range(30)]
            self.assertTrue(all(silent))
            greeted = server.greeted()
            self.assertIsNotNone(greeted)
            self.assertEqual(server.ctl("list").returncode, 0, "served while silent connections wait")
            start = time.monotonic()
            for s in silent:
                self.assertTrue(closed_by_peer(s, FIRST_PACKET_TIMEOUT + 5 - (time.monotonic() - start)),
                                "a silent connection is still open")
            self.assertGreaterEqual(time.monotonic() - start, FIRST_PACKET_TIMEOUT - 1.0, "closed too early")
            reply = request(greeted, wire.Packet(wire.LIST, 2))
            self.assertEqual(struct.unpack_from("<Ii", reply, 4)[1], 0, "a greeted idle connection stays served")

    # The undefined-behaviour sanitizer checks a vptr by probing memory
    # through a pipe; with every descriptor taken that pipe cannot be made
    # and it reports a valid object as having an invalid vptr. The thread
    # sanitizer tree and the plain tree run this case.
    @unittest.skipIf(os.environ.get("ORVANE_SANITIZE") == "address",
                     "the vptr check needs a free descriptor")
    def test_other_clients_are_served_at_the_descriptor_limit(self):
        with Server(files=64) as server:
            # Far more silent connections than the server has descriptors.
            for _ in range(150):
                server.connect(timeout=0.2)
            listing = subprocess.run([ENGINE, "list-devices"], capture_output=True, text=True, timeout=20,
                                     env=server.env)
            self.assertEqual(listing.returncode, 0, listing.stderr)
            self.assertIn('"Mic"', listing.stdout, "list-devices at the descriptor limit")
            # Greeted connections cannot be pushed out: the server is full, says
            # so at once to newcomers, and does not spin.
            held = [s for s in (server.greeted() for _ in range(80)) if s]
            self.assertLess(len(held), 64)
            time.sleep(FIRST_PACKET_TIMEOUT + 1.0)  # the silent ones are gone: nothing else wakes the server
            before, start = server.cpu_seconds(), time.monotonic()
            refused = server.ctl("list")
            self.assertNotEqual(refused.returncode, 0, "a full server answered")
            time.sleep(1.0)
            busy = (server.cpu_seconds() - before) / (time.monotonic() - start)
            self.assertLess(busy, 0.3, "the server spins at the descriptor limit (%.0f %% of a core)" % (busy * 100))
            for s in held[:10]:
                s.close()
            time.sleep(0.3)
            self.assertEqual(server.ctl("list").returncode, 0, "served again once descriptors are free")

    def test_greeted_connections_are_capped_per_process_and_in_all(self):
        # Each greeted connection costs the server a thread: neither one
        # process nor many together may multiply them without end. Past a cap
        # the Hello gets a status and the reason, and the server logs once.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 1024)), hard))
        with Server() as server:
            own = [server.hello() for _ in range(PER_PROCESS)]
            self.assertEqual({status for _, status, _ in own}, {0})
            for _ in range(3):
                s, status, reason = server.hello()
                self.assertEqual((status, reason), (REFUSED, "this process holds %d connections already" % PER_PROCESS))
                self.assertTrue(closed_by_peer(s, 5.0))
            self.assertEqual(server.ctl("list").returncode, 0, "another process is served")
            own.pop()[0].close()
            self.assertTrue(self.greeted_again(server), "served again once a connection of its own ended")

            # Seven more processes of 64 each: 512 in all.
            holders = []
            for _ in range(IN_ALL // PER_PROCESS - 1):
                holder = subprocess.Popen([sys.executable, "-c", HOLDER, server.socket, str(PER_PROCESS)],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                holders.append(holder)
                self.addCleanup(release, holder)
                self.assertEqual(holder.stdout.readline().strip(), str(PER_PROCESS))
            for _ in range(3):
                refused = server.ctl("list")
                self.assertEqual(refused.returncode, 2)
                self.assertIn("the audio server refused the connection: the server has %d client connections already"
                              % IN_ALL, refused.stderr)
            release(holders[0])
            deadline = time.monotonic() + 5
            while server.ctl("list").returncode != 0:
                self.assertLess(time.monotonic(), deadline, "not served again once a process went")
                time.sleep(0.1)
            log = server.log()
            self.assertEqual(log.count("holds %d connections; refusing more from it" % PER_PROCESS), 1, log)
            self.assertEqual(log.count("%d client connections; refusing new ones" % IN_ALL), 1, log)

    @staticmethod
    def greeted_again(server, wait=5.0):
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            s, status, _ = server.hello()
            if status == 0:
                return True
            time.sleep(0.1)
        return False

    def test_clients_that_never_read_their_events_hold_up_nobody(self):
        with Server() as server:
            star = wire.fourcc("****")
            hogs = []
            for _ in range(8):
                s = server.connect()
                s.send(bytes(wire.Packet(wire.HELLO, 1).u32(1).data))
                cid = struct.unpack_from("<I", s.recv(64), 12)[0]
                e = server.connect()
                e.send(bytes(wire.Packet(wire.EVENT_HELLO, 1).u32(cid).data))
                request(s, wire.Packet(wire.ADD_LISTENER, 2).u32(1).address(star, star, 0xFFFFFFFF))
                hogs.append((s, e))
            worker = server.greeted()
            slowest = 0.0
            for i in range(600):
                add = '{"name": "d%d", "uid": "d%d", "input": [1]}' % (i, i)
                for packet in (wire.Packet(wire.ADD_DEVICE, 3 + 2 * i).text(add),
                               wire.Packet(wire.REMOVE_DEVICE, 4 + 2 * i).text("d%d" % i)):
                    start = time.monotonic()
                    reply = request(worker, packet)
                    slowest = max(slowest, time.monotonic() - start)
                    self.assertEqual(struct.unpack_from("<i", reply, 8)[0], 0)
                    self.assertLess(slowest, 0.4, "a request waited for clients that do not read their events")
            print("slowest request %.3f s" % slowest)


if __name__ == "__main__":
    if ENGINE is None:
        raise SystemExit(__doc__)
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
