"""The private PipeWire graph the PipeWire tests stand on: it comes up with
the stand-in speakers and microphone as the defaults, answers PipeWire and
PulseAudio clients, and stopping it (also after a failure inside it) leaves
none of its processes or folders behind."""
import os
import unittest

from support.private_pipewire import PrivatePipeWire, SPEAKERS, MICROPHONE


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class PrivatePipeWireTest(unittest.TestCase):
    def test_graph_and_cleanup(self):
        with PrivatePipeWire(quantum=256) as pw:
            pids, root = list(pw.pids), pw.root
            self.assertEqual(len(pids), 4)
            self.assertEqual(pw.run(["pactl", "get-default-sink"]).stdout.strip(), SPEAKERS)
            self.assertEqual(pw.run(["pactl", "get-default-source"]).stdout.strip(), MICROPHONE)
            self.assertIn("clock.quantum' value:'256'",
                          pw.run(["pw-metadata", "-n", "settings", "0", "clock.quantum"]).stdout)
        self.assertFalse([p for p in pids if alive(p)])
        self.assertFalse(os.path.exists(root))

    def test_cleanup_after_failure(self):
        pw = PrivatePipeWire()
        with self.assertRaises(ZeroDivisionError):
            with pw:
                pids = list(pw.pids)
                1 / 0
        self.assertFalse([p for p in pids if alive(p)])

    def test_instances_are_isolated(self):
        with PrivatePipeWire() as a, PrivatePipeWire() as b:
            a.run(["pactl", "load-module", "module-null-sink", "sink_name=only_in_a"])
            self.assertIn("only_in_a", a.run(["pactl", "list", "short", "sinks"]).stdout)
            self.assertNotIn("only_in_a", b.run(["pactl", "list", "short", "sinks"]).stdout)


if __name__ == "__main__":
    unittest.main()
