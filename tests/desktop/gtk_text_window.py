"""A GTK 3 window whose text view holds the keyboard focus: the target that
type-text pastes into in the X11 tests. Prints "READY" once focused, then
the whole text as a JSON string on a line of its own after every change."""

import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    window = Gtk.Window(title="paste target")
    window.set_default_size(400, 200)
    view = Gtk.TextView()
    window.add(view)
    buffer = view.get_buffer()

    def changed(_buffer):
        start, end = buffer.get_bounds()
        print(json.dumps(buffer.get_text(start, end, True)), flush=True)

    buffer.connect("changed", changed)
    window.connect("destroy", Gtk.main_quit)

    def focused(*_):
        print("READY", flush=True)
        return False

    def mapped(*_):
        view.grab_focus()
        # No window manager under the test display: take the input focus.
        window.get_window().focus(Gdk.CURRENT_TIME)
        return False

    view.connect("focus-in-event", focused)
    window.connect("map-event", mapped)
    window.show_all()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, Gtk.main_quit)
    Gtk.main()


if __name__ == "__main__":
    sys.exit(main())
