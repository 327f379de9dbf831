#!/usr/bin/env python3
"""The audio server's folders as layers: checks every `#include "..."` of
platform/audio/server against what its folder may use, and prints the layers
with what each one does use.

    scripts/audio-server-layers.py [SERVER_DIR]

Exit status 1, naming each include, when a folder includes one above it or
one beside it that it may not use, or when a folder is missing from LAYERS.
docs/audio-server-design.md describes the same map.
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


def folderOf(server, path):
    """The layer of a file, "wire" for platform/audio/wire, None for others."""
    rel = os.path.relpath(path, server)
    if rel.startswith(".."):
        wire = os.path.normpath(os.path.join(server, "..", "wire"))
        return "wire" if os.path.dirname(path) == wire else None
    return os.path.dirname(rel) or "."


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    server = os.path.normpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "platform/audio/server"))
    allowed = dict(LAYERS)
    used = {name: set() for name, _ in LAYERS}
    faults = []
    for top, _, names in sorted(os.walk(server)):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(top, name)
            folder = folderOf(server, path)
            if folder not in allowed:
                faults.append("%s: folder %s/ is not in LAYERS" % (os.path.relpath(path, server), folder))
                continue
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    # As the compiler looks: beside the file, then the server's include directory.
                    candidates = [os.path.join(top, m.group(1)), os.path.join(server, m.group(1))]
                    target = next((os.path.normpath(c) for c in candidates if os.path.isfile(c)), None)
                    to = folderOf(server, target) if target else None
                    if to is None or to == folder:
                        continue
                    used[folder].add(to)
                    if to not in allowed[folder]:
                        faults.append("%s:%d: %s/ may not include %s (%s/)" %
                                      (os.path.relpath(path, server), number, folder, m.group(1), to))
    for name, may in reversed(LAYERS):
        shown = "(main.cpp)" if name == "." else name + "/"
        print("%-11s may use %-62s uses %s" % (shown, ", ".join(may), ", ".join(
            n for n in may if n in used[name]) or "-"))
    for fault in faults:
        print("UPWARD: " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
