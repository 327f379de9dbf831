#!/usr/bin/env python3
"""The desktop services daemon's folders as layers: checks every
`#include "..."` of platform/desktop/daemon against what its folder may use,
and prints the layers with what each one does use.

    scripts/desktop-daemon-layers.py [DAEMON_DIR]

Exit status 1, naming each include, when a folder includes one it may not
use, or when a folder is missing from LAYERS. docs/desktop-services.md
describes the same map.
"""
import importlib.util
import os
import sys

# Bottom first. A folder may include its own files and those of the folders
# listed; "wire" is platform/desktop/wire, shared with the client library and
# desktop-ctl. Backends see only backend/ and their own; the server sees the
# interfaces and the test controls, never a backend; main.cpp alone knows
# every folder, to keep the table of openers.
LAYERS = [
    ("backend", ["wire"]),
    ("standin", ["backend", "wire"]),
    ("controls", ["standin", "backend", "wire"]),
    ("server", ["controls", "backend", "wire"]),
    ("x11", ["backend", "wire"]),
    ("wayland", ["backend", "wire"]),
    ("wayland/kde", ["backend", "wire"]),
    ("wayland/inputmethod", []),
    ("wayland/gnome", ["wayland", "backend", "wire"]),
    ("wayland/datacontrol", ["wayland/kde", "wayland/inputmethod", "wayland", "backend", "wire"]),
    (".", ["server", "controls", "standin", "x11", "wayland/gnome", "wayland/datacontrol", "backend", "wire"]),
]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    spec = importlib.util.spec_from_file_location("layers", os.path.join(here, "audio-server-layers.py"))
    layers = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(layers)
    daemon = os.path.normpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "platform/desktop/daemon"))
    wire = os.path.join(daemon, "..", "wire")
    return layers.checkLayers(daemon, LAYERS, {wire: "wire"}, [wire])


if __name__ == "__main__":
    sys.exit(main())
