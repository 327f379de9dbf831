#pragma once
// The user's session bus, reached the way its clients agree on and never
// started on demand: a media command must not spawn a bus that no player is
// on.
#include <gio/gio.h>

#include <string>

namespace mediaremote {

// DBUS_SESSION_BUS_ADDRESS when set; otherwise "unix:path=$XDG_RUNTIME_DIR/bus"
// when that socket exists; otherwise empty (no session bus).
std::string sessionBusAddress();

// A private connection to the session bus, registered with the bus, or null
// when there is none or it does not answer. Blocks for the connect and the
// bus's Hello only.
GDBusConnection* connectToSessionBus();

}  // namespace mediaremote
