/*
 * Finds the session bus address from the environment, then opens a connection to it; an empty
 * address ends the attempt before any connect.
 */
#include "SessionBus.h"

#include <sys/stat.h>

#include <cstdlib>

namespace mediaremote {

std::string sessionBusAddress() {
  // A variable that is set but empty counts as unset.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return {};
  std::string socketPath = std::string(runtime) + "/bus";
  struct stat st{};
  if (stat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  // Address syntax reserves characters such as commas and semicolons, so the path is escaped;
  // /run/user/1000 yields unix:path=/run/user/1000/bus.
  gchar* escaped = g_dbus_address_escape_value(socketPath.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

GDBusConnection* connectToSessionBus() {
  std::string address = sessionBusAddress();
  if (address.empty()) return nullptr;
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) {
    g_error_free(error);
    return nullptr;
  }
  // A private connection: its loss must not end the host process.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  // The caller owns this reference and releases it with g_object_unref.
  return connection;
}

}  // namespace mediaremote
