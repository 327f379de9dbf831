"""A fake MPRIS media player on the session bus, for the pause-media tests.

    fake_player.py BUS_NAME_SUFFIX BEHAVIOUR LOG

BEHAVIOUR: playing, paused, cannot-pause (playing, CanPause false), refuses
(playing, Pause answers an error), hung (never answers anything), hangs-on-pause
(playing, never answers Pause). A player stays in its state after Pause, so
one world serves many rounds. Every call received is appended to LOG as
"<suffix> <method> <monotonic seconds>". Prints "ready" once its name is owned.
Needs Debian's python3-dbus and python3-gi.
"""

import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PLAYER = "org.mpris.MediaPlayer2.Player"
suffix, behaviour, log_path = sys.argv[1:4]


def record(method):
    with open(log_path, "a") as log:
        log.write("%s %s %.6f\n" % (suffix, method, time.monotonic()))


class Player(dbus.service.Object):
    status = "Paused" if behaviour == "paused" else "Playing"

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}",
                         async_callbacks=("reply", "error"))
    def GetAll(self, interface, reply, error):
        record("GetAll")
        if behaviour == "hung":
            return
        reply({"PlaybackStatus": dbus.String(self.status), "CanPause": dbus.Boolean(behaviour != "cannot-pause"),
               "CanPlay": dbus.Boolean(True)} if interface == PLAYER else {})

    @dbus.service.method(PLAYER, async_callbacks=("reply", "error"))
    def Pause(self, reply, error):
        record("Pause")
        if behaviour in ("hung", "hangs-on-pause"):
            return
        if behaviour == "refuses":
            error(dbus.exceptions.DBusException("refused", name="org.mpris.MediaPlayer2.Error.Refused"))
            return
        reply()


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
player = Player(bus, "/org/mpris/MediaPlayer2")
name = dbus.service.BusName("org.mpris.MediaPlayer2." + suffix, bus, do_not_queue=True)
print("ready", flush=True)
GLib.MainLoop().run()
