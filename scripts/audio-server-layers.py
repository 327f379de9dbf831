#!/usr/bin/env python3
"""The audio server's folders as layers: checks every `#include "..."` of
platform/audio/server against what its folder may use, and prints the layers
with what each one does use.

    scripts/audio-server-layers.py [SERVER_DIR]

Exit status 1, naming each include, when a folder includes one above it or
one beside it that it may not use, or when a folder is missing from LAYERS.
docs/audio-server-design.md describes the same map. checkLayers is shared
with scripts/desktop-daemon-layers.py.
"""
import os
import re
import sys

# Bottom first. A folder may include its own files and those of the folders
# listed; "wire" is platform/audio/wire, shared with the client library.
LAYERS = [
    ("objects", ["wire"]),
    ("io", ["objects", "wire"]),
    ("state", ["io", "objects", "wire"]),
    ("world", ["state", "io", "objects", "wire"]),
    ("plugins", ["state", "io", "objects", "wire"]),
    ("transport", ["world", "state", "io", "objects", "wire"]),
    ("pipewire", ["plugins", "state", "io", "objects", "wire"]),
    (".", ["pipewire", "transport", "plugins", "world", "state", "io", "objects", "wire"]),  # main.cpp
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folderOf(root, outside, path):
    """The layer of a file: its folder under root, the name `outside` gives
    a folder beyond root, None for any other file."""
    rel = os.path.relpath(path, root)
    if rel.startswith(".."):
        return outside.get(os.path.dirname(path))
    return os.path.dirname(rel) or "."


def checkLayers(root, layers, outside=None, includeDirs=()):
    """Checks the includes of every .h and .cpp under root. outside maps
    folders beyond root (absolute) to their layer names; includeDirs are
    searched after the including file's folder and root, as the compiler
    does. Prints the layers and any fault; answers the exit status."""
    outside = {os.path.normpath(k): v for k, v in (outside or {}).items()}
    allowed = dict(layers)
    used = {name: set() for name, _ in layers}
    faults = []
    for top, _, names in sorted(os.walk(root)):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(top, name)
            folder = folderOf(root, outside, path)
            if folder not in allowed:
                faults.append("%s: folder %s/ is not in LAYERS" % (os.path.relpath(path, root), folder))
                continue
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    candidates = [os.path.join(d, m.group(1)) for d in [top, root, *includeDirs]]
                    target = next((os.path.normpath(c) for c in candidates if os.path.isfile(c)), None)
                    to = folderOf(root, outside, target) if target else None
                    if to is None or to == folder:
                        continue
                    used[folder].add(to)
                    if to not in allowed[folder]:
                        faults.append("%s:%d: %s/ may not include %s (%s/)" %
                                      (os.path.relpath(path, root), number, folder, m.group(1), to))
    width = max(len(name) for name, _ in layers) + 2
    for name, may in reversed(layers):
        shown = "(main.cpp)" if name == "." else name + "/"
        print("%-*s may use %-62s uses %s" % (width, shown, ", ".join(may), ", ".join(
            n for n in may if n in used[name]) or "-"))
    for fault in faults:
        print("UPWARD: " + fault)
    return 1 if faults else 0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    server = os.path.normpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "platform/audio/server"))
    return checkLayers(server, LAYERS, {os.path.join(server, "..", "wire"): "wire"})


if __name__ == "__main__":
    sys.exit(main())
