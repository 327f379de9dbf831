#include "XfceSessionClient.h"

namespace {

constexpr const char* kManagerName = "org.xfce.SessionManager";
constexpr const char* kManagerPath = "/org/xfce/SessionManager";
constexpr const char* kManagerInterface = "org.xfce.Session.Manager";
constexpr const char* kClientInterface = "org.xfce.Session.Client";
constexpr int kCallTimeoutMs = 5000;

struct Client {
  GApplication* application;
  GDBusConnection* bus;
  gchar* path;
};

// Yes to the end of the session, from this client's object. Flushed at once:
// after EndSession the application quits and the process ends.
void answerEndOfSession(const Client& client) {
  g_dbus_connection_call(client.bus, kManagerName, client.path, kClientInterface, "EndSessionResponse",
                         g_variant_new("(bs)", TRUE, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                         nullptr, nullptr);
  g_dbus_connection_flush_sync(client.bus, nullptr, nullptr);
}

// The manager's signals to this client: QueryEndSession while it saves the
// session (the answer lets the logout go on), EndSession when the session
// ends, Stop when the manager (or the user, from the session settings) ends
// this client alone.
void onClientSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                    gpointer data) {
  const auto* client = static_cast<const Client*>(data);
  if (g_str_equal(signal, "QueryEndSession")) {
    answerEndOfSession(*client);
  } else if (g_str_equal(signal, "EndSession")) {
    answerEndOfSession(*client);
    g_application_quit(client->application);
  } else if (g_str_equal(signal, "Stop")) {
    g_application_quit(client->application);
  }
}

}  // namespace

bool busNameHasOwner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

bool joinXfceSession(GApplication* application) {
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  const char* id = g_application_get_application_id(application);
  if (bus == nullptr || id == nullptr || !busNameHasOwner(bus, kManagerName)) return false;
  // The second argument is the startup id a session manager hands to the
  // programs it starts; XFCE's restore and autostart hand none.
  GVariant* reply = g_dbus_connection_call_sync(bus, kManagerName, kManagerPath, kManagerInterface, "RegisterClient",
                                                g_variant_new("(ss)", id, ""), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return false;
  // Lives as long as the process: the manager may end this client any time.
  auto* client = new Client{application, bus, nullptr};
  g_variant_get(reply, "(o)", &client->path);
  g_variant_unref(reply);
  g_dbus_connection_signal_subscribe(bus, kManagerName, kClientInterface, nullptr, client->path, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, onClientSignal, client, nullptr);
  return true;
}
