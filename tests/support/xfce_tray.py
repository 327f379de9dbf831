#!/usr/bin/python3
"""What an X display's system tray holds, read with python3-xlib (run with
the system's Python, for which Debian packages it). One question, one JSON
answer on standard output:

  wm     whether a window manager runs (_NET_SUPPORTING_WM_CHECK on the root)
  owner  [window, pid] of the owner of _NET_SYSTEM_TRAY_S<screen>, or null
  icons  [[pid, window]] of the XEmbed clients embedded anywhere below the
         root (not its direct children), mapped in their _XEMBED_INFO and
         viewable; pid from X-Resource, else _NET_WM_PID, else null
"""
import json
import sys

import Xlib.display
from Xlib import X
from Xlib.error import XError


def client_pid(display, window_id, net_wm_pid):
    try:
        from Xlib.ext import res
        if display.has_extension("X-Resource"):
            reply = display.res_query_client_ids([{"client": window_id, "mask": res.LocalClientPIDMask}])
            for ident in reply.ids:
                if ident.value:
                    return ident.value[0]
    except XError:
        pass
    try:
        prop = display.create_resource_object("window", window_id).get_full_property(net_wm_pid, 0)
        return prop.value[0] if prop is not None else None
    except XError:
        return None


def icons(display):
    xembed_info = display.intern_atom("_XEMBED_INFO")
    net_wm_pid = display.intern_atom("_NET_WM_PID")
    found = []

    def walk(window, depth):
        try:
            children = window.query_tree().children
        except XError:
            return  # gone meanwhile
        for child in children:
            try:
                info = child.get_full_property(xembed_info, 0)
                viewable = child.get_attributes().map_state == X.IsViewable
            except XError:
                continue
            if depth > 0 and info is not None and len(info.value) >= 2 and info.value[1] & 1 and viewable:
                found.append([client_pid(display, child.id, net_wm_pid), child.id])
            walk(child, depth + 1)

    walk(display.screen().root, 0)
    return found


def main():
    display = Xlib.display.Display()
    question = sys.argv[1]
    if question == "wm":
        answer = display.screen().root.get_full_property(display.intern_atom("_NET_SUPPORTING_WM_CHECK"), 0) is not None
    elif question == "owner":
        owner = display.get_selection_owner(display.intern_atom("_NET_SYSTEM_TRAY_S%d" % display.get_default_screen()))
        window = getattr(owner, "id", owner) or None
        answer = [window, client_pid(display, window, display.intern_atom("_NET_WM_PID"))] if window else None
    elif question == "icons":
        answer = icons(display)
    else:
        sys.exit("unknown question " + question)
    print(json.dumps(answer))


if __name__ == "__main__":
    main()
