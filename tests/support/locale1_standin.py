"""A stand-in of org.freedesktop.locale1 for a private system bus: headless
mutter without gnome-shell takes its keyboard layout from this service's
X11Layout (and X11Variant, X11Options, X11Model) properties.

  locale1_standin.py LAYOUT [VARIANT]   owns the name on the bus of
                                        DBUS_SYSTEM_BUS_ADDRESS, prints READY,
                                        serves until SIGTERM
"""

import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.locale1">
    <property name="Locale" type="as" access="read"/>
    <property name="VConsoleKeymap" type="s" access="read"/>
    <property name="VConsoleKeymapToggle" type="s" access="read"/>
    <property name="X11Layout" type="s" access="read"/>
    <property name="X11Model" type="s" access="read"/>
    <property name="X11Variant" type="s" access="read"/>
    <property name="X11Options" type="s" access="read"/>
  </interface>
</node>
"""


def main():
    layout = sys.argv[1]
    variant = sys.argv[2] if len(sys.argv) > 2 else ""
    values = {"Locale": GLib.Variant("as", ["LANG=C.UTF-8"]), "VConsoleKeymap": GLib.Variant("s", ""),
              "VConsoleKeymapToggle": GLib.Variant("s", ""), "X11Layout": GLib.Variant("s", layout),
              "X11Model": GLib.Variant("s", "pc105"), "X11Variant": GLib.Variant("s", variant),
              "X11Options": GLib.Variant("s", "")}
    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    bus.register_object("/org/freedesktop/locale1", node.interfaces[0], None,
                        lambda _bus, _sender, _path, _iface, name: values[name], None)
    loop = GLib.MainLoop()

    def owned(*_):
        print("READY", flush=True)

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.locale1", 0, owned, lambda *_: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
