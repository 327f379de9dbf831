#include "AccessibleFocus.h"

namespace desktop {
namespace {

// ATSPI_ROLE_TERMINAL of the AT-SPI role enumeration.
constexpr std::uint32_t kRoleTerminal = 60;
constexpr int kCallTimeoutMs = 500;

// A role asked for: whose, and for which object. Once the daemon's focus is
// gone the call is cancelled and its answer never looks at it.
struct RoleAsk {
  AccessibleFocus* focus;
  std::string sender, path;
};

std::string messageOf(GError* error) {
  std::string out = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return out;
}

}  // namespace

std::unique_ptr<AccessibleFocus> AccessibleFocus::open(GDBusConnection* sessionBus, std::string& error) {
  GError* gerror = nullptr;
  // Asking starts the accessibility bus when the session has none yet, as
  // every GTK application does.
  GVariant* reply = g_dbus_connection_call_sync(sessionBus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                2000, nullptr, &gerror);
  if (!reply) {
    error = "no accessibility bus (" + messageOf(gerror) + ")";
    return nullptr;
  }
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  std::unique_ptr<AccessibleFocus> f(new AccessibleFocus());
  f->bus_ = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerror);
  g_variant_unref(reply);
  if (!f->bus_) {
    error = "the accessibility bus does not answer (" + messageOf(gerror) + ")";
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(f->bus_, FALSE);
  f->cancel_ = g_cancellable_new();
  f->subscription_ = g_dbus_connection_signal_subscribe(f->bus_, nullptr, "org.a11y.atspi.Event.Object",
                                                        "StateChanged", nullptr, "focused", G_DBUS_SIGNAL_FLAGS_NONE,
                                                        &AccessibleFocus::onStateChanged, f.get(), nullptr);
  // Applications send the events somebody registered for.
  reply = g_dbus_connection_call_sync(f->bus_, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                      "org.a11y.atspi.Registry", "RegisterEvent",
                                      g_variant_new("(s)", "object:state-changed:focused"), nullptr,
                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &gerror);
  if (!reply) {
    error = "the accessibility registry refused the focus events (" + messageOf(gerror) + ")";
    return nullptr;
  }
  g_variant_unref(reply);
  return f;
}

AccessibleFocus::~AccessibleFocus() {
  if (cancel_) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
}

void AccessibleFocus::onStateChanged(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                                     const gchar*, GVariant* parameters, gpointer self) {
  auto* f = static_cast<AccessibleFocus*>(self);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(siiva{sv})"))) return;
  const gchar* detail = nullptr;
  gint32 gained = 0, unused = 0;
  g_variant_get_child(parameters, 0, "&s", &detail);
  g_variant_get_child(parameters, 1, "i", &gained);
  g_variant_get_child(parameters, 2, "i", &unused);
  if (std::string(detail) != "focused") return;
  if (!gained) {
    if (f->sender_ == sender && f->path_ == path) {
      f->sender_.clear();
      f->path_.clear();
      f->role_ = -1;
    }
    return;
  }
  f->sender_ = sender;
  f->path_ = path;
  f->role_ = -1;
  g_dbus_connection_call(f->bus_, sender, path, "org.a11y.atspi.Accessible", "GetRole", nullptr,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, f->cancel_,
                         &AccessibleFocus::onRole, new RoleAsk{f, sender, path});
}

void AccessibleFocus::onRole(GObject* bus, GAsyncResult* result, gpointer asked) {
  std::unique_ptr<RoleAsk> ask(static_cast<RoleAsk*>(asked));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (!reply) return;  // cancelled (the focus is gone) or no answer
  guint32 role = 0;
  g_variant_get(reply, "(u)", &role);
  g_variant_unref(reply);
  AccessibleFocus* f = ask->focus;
  if (ask->sender == f->sender_ && ask->path == f->path_) f->role_ = role;
}

bool AccessibleFocus::terminalFocused() {
  if (sender_.empty()) return false;
  if (role_ < 0) {
    GVariant* reply = g_dbus_connection_call_sync(bus_, sender_.c_str(), path_.c_str(), "org.a11y.atspi.Accessible",
                                                  "GetRole", nullptr, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMs, nullptr, nullptr);
    if (!reply) return false;
    guint32 role = 0;
    g_variant_get(reply, "(u)", &role);
    g_variant_unref(reply);
    role_ = role;
  }
  return role_ == kRoleTerminal;
}

}  // namespace desktop
