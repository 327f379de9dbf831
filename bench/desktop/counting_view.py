"""A GTK 3 text view for the input-method bench: prints "READY" once it has
the focus, then the buffer's character count after every change (a short
line, however long the text grows). SIGUSR1 empties it, so that every run
starts from an empty view."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    window = Gtk.Window(title="bench target")
    window.set_default_size(400, 200)
    view = Gtk.TextView()
    window.add(view)
    buffer = view.get_buffer()
    buffer.connect("changed", lambda b: print(b.get_char_count(), flush=True))
    view.connect("focus-in-event", lambda *_: print("READY", flush=True) and False)

    def mapped(*_):
        view.grab_focus()
        window.get_window().focus(Gdk.CURRENT_TIME)
        return False

    window.connect("map-event", mapped)
    window.show_all()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, Gtk.main_quit)

    def empty():
        buffer.set_text("")
        return True

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 10, empty)
    Gtk.main()


if __name__ == "__main__":
    sys.exit(main())
