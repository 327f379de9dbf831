"""A small accessibility (AT-SPI) client over `busctl`, enough to find GTK
widgets and page elements by role and name, read and set text, and press
buttons. Standard library only; every call has a deadline."""

import json
import subprocess
import time

ACCESSIBLE = "org.a11y.atspi.Accessible"


class Node:
    def __init__(self, bus, dest, path):
        self.bus, self.dest, self.path = bus, dest, path

    def __repr__(self):
        return "Node(%s %s)" % (self.dest, self.path)

    def _call(self, iface, method, sig="", *args):
        return self.bus.call(self.dest, self.path, iface, method, sig, *args)

    def _prop(self, iface, name):
        return self.bus.get_property(self.dest, self.path, iface, name)

    # Widgets come and go while a dialog fills itself in: a node that has
    # gone reads as nameless and roleless instead of failing the walk.
    @property
    def name(self):
        try:
            return self._prop(ACCESSIBLE, "Name") or ""
        except subprocess.CalledProcessError:
            return ""

    @property
    def role(self):
        try:
            return self._call(ACCESSIBLE, "GetRoleName")[0]
        except subprocess.CalledProcessError:
            return ""

    def children(self):
        data = self._call(ACCESSIBLE, "GetChildren")[0]
        return [Node(self.bus, d, p) for d, p in data]

    def states(self):
        words = self._call(ACCESSIBLE, "GetState")[0]
        bits = 0
        for i, w in enumerate(words):
            bits |= w << (32 * i)
        return bits

    def text(self):
        count = self._prop("org.a11y.atspi.Text", "CharacterCount")
        return self._call("org.a11y.atspi.Text", "GetText", "ii", 0, count)[0]

    def set_text(self, value):
        return self._call("org.a11y.atspi.EditableText", "SetTextContents", "s", value)[0]

    def do_action(self, index=0):
        return self._call("org.a11y.atspi.Action", "DoAction", "i", index)[0]

    def walk(self, max_depth=40):
        stack = [(self, 0)]
        while stack:
            node, depth = stack.pop()
            yield node
            if depth < max_depth:
                try:
                    kids = node.children()
                except subprocess.CalledProcessError:
                    continue
                stack.extend((k, depth + 1) for k in reversed(kids))


class Bus:
    def __init__(self, env, timeout=10):
        self.env = env
        self.timeout = timeout
        out = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
             "--method", "org.a11y.Bus.GetAddress"],
            env=env, capture_output=True, text=True, timeout=timeout, check=True).stdout.strip()
        self.address = out[out.index("'") + 1:out.rindex("'")]

    def _busctl(self, *args):
        out = subprocess.run(["busctl", "--address=" + self.address, "--json=short"] + list(args),
                             env=self.env, capture_output=True, text=True, timeout=self.timeout, check=True).stdout
        return json.loads(out)

    def call(self, dest, path, iface, method, sig="", *args):
        argv = ["call", dest, path, iface, method]
        if sig:
            argv += [sig] + [str(a) for a in args]
        return self._busctl(*argv)["data"]

    def get_property(self, dest, path, iface, name):
        return self._busctl("get-property", dest, path, iface, name)["data"]

    def applications(self):
        return Node(self, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root").children()

    def find(self, predicate, roots=None, deadline=10.0):
        """First node, under any application, for which predicate(node) holds."""
        end = time.monotonic() + deadline
        while True:
            for app in (roots or self.applications()):
                for node in app.walk():
                    try:
                        if predicate(node):
                            return node
                    except subprocess.CalledProcessError:
                        pass
            if time.monotonic() > end:
                return None
            time.sleep(0.2)
