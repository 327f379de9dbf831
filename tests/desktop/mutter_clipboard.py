"""Another program on GNOME's clipboard, through a remote-desktop session of
its own (a GTK client cannot set the clipboard without an input event).

  mutter_clipboard.py own MIME TEXT ...   owns the selection with these types,
                                          prints READY, serves until SIGTERM
  mutter_clipboard.py read MIME           prints what the selection holds as
                                          MIME (exit 1 when nothing)
"""

import os
import sys

from gi.repository import Gio, GLib

NAME = "org.gnome.Mutter.RemoteDesktop"
SESSION = NAME + ".Session"


def session(bus):
    path = bus.call_sync(NAME, "/org/gnome/Mutter/RemoteDesktop", NAME, "CreateSession", None, None, 0,
                         5000, None).unpack()[0]
    bus.call_sync(NAME, path, SESSION, "Start", None, None, 0, 5000, None)
    bus.call_sync(NAME, path, SESSION, "EnableClipboard", GLib.Variant("(a{sv})", ({},)), None, 0, 5000, None)
    return path


def own(bus, path, offers):
    loop = GLib.MainLoop()

    def transfer(_bus, _sender, _path, _iface, _signal, params):
        mime, serial = params.unpack()
        reply, fds = bus.call_with_unix_fd_list_sync(NAME, path, SESSION, "SelectionWrite",
                                                     GLib.Variant("(u)", (serial,)), None, 0, 5000, None, None)
        fd = fds.get(reply.unpack()[0])
        os.set_blocking(fd, True)
        with os.fdopen(fd, "wb") as out:
            out.write(offers.get(mime, b""))
        bus.call_sync(NAME, path, SESSION, "SelectionWriteDone", GLib.Variant("(ub)", (serial, mime in offers)),
                      None, 0, 5000, None)

    bus.signal_subscribe(NAME, SESSION, "SelectionTransfer", path, None, 0, transfer)
    bus.call_sync(NAME, path, SESSION, "SetSelection",
                  GLib.Variant("(a{sv})", ({"mime-types": GLib.Variant("as", list(offers))},)), None, 0, 5000, None)
    print("READY", flush=True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()


def read(bus, path, mime):
    try:
        reply, fds = bus.call_with_unix_fd_list_sync(NAME, path, SESSION, "SelectionRead", GLib.Variant("(s)", (mime,)),
                                                     None, 0, 5000, None, None)
    except GLib.Error as error:
        print(error.message, file=sys.stderr)
        return 1
    fd = fds.get(reply.unpack()[0])
    os.set_blocking(fd, True)
    with os.fdopen(fd, "rb") as data:
        sys.stdout.buffer.write(data.read())
    return 0


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    path = session(bus)
    if sys.argv[1] == "own":
        pairs = sys.argv[2:]
        own(bus, path, {pairs[i]: pairs[i + 1].encode() for i in range(0, len(pairs), 2)})
        return 0
    return read(bus, path, sys.argv[2])


if __name__ == "__main__":
    sys.exit(main())
