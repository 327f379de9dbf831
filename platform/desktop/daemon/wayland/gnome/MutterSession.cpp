#include "MutterSession.h"

#include <gio/gunixfdlist.h>

namespace desktop {
namespace {

constexpr char kBusName[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kObjectPath[] = "/org/gnome/Mutter/RemoteDesktop";
constexpr char kSessionInterface[] = "org.gnome.Mutter.RemoteDesktop.Session";
// mutter answers within milliseconds; a compositor that does not answer
// for this long is treated as refusing.
constexpr int kCallTimeoutMs = 2000;
// A read refused while mutter finishes the one before: asked again this many
// times, this long apart.
constexpr int kReadRetries = 100;
constexpr gulong kReadRetryPauseUs = 2000;

// Frees the error but leaves the caller's pointer as it was, so the pointer must not be used
// again; in open() each use is followed by a return.
std::string messageOf(GError* error) {
  std::string out = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return out;
}

}  // namespace

std::unique_ptr<MutterSession> MutterSession::open(std::string& error) {
  std::unique_ptr<MutterSession> s(new MutterSession());
  s->context_ = g_main_context_new();
  // Signal subscriptions and async answers are delivered to the context
  // that is the thread's default when they are made: ours, for good.
  g_main_context_push_thread_default(s->context_);

  GError* gerror = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &gerror);
  if (!address) {
    error = "no session bus (" + messageOf(gerror) + ")";
    return nullptr;
  }
  s->bus_ = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerror);
  g_free(address);
  if (!s->bus_) {
    error = "no session bus (" + messageOf(gerror) + ")";
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(s->bus_, FALSE);

  GVariant* created = g_dbus_connection_call_sync(s->bus_, kBusName, kObjectPath, kBusName, "CreateSession", nullptr,
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kCallTimeoutMs, nullptr, &gerror);
  if (!created) {
    error = "mutter's remote desktop does not answer (" + messageOf(gerror) + ")";
    return nullptr;
  }
  const gchar* path = nullptr;
  g_variant_get(created, "(&o)", &path);
  s->sessionPath_ = path;
  g_variant_unref(created);

  s->subscription_ = g_dbus_connection_signal_subscribe(s->bus_, kBusName, kSessionInterface, nullptr,
                                                        s->sessionPath_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        &MutterSession::onSignal, s.get(), nullptr);
  // mutter going away closes no session by signal: its name does go.
  s->ownerWatch_ = g_dbus_connection_signal_subscribe(s->bus_, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                      "NameOwnerChanged", "/org/freedesktop/DBus", kBusName,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, &MutterSession::onSignal, s.get(),
                                                      nullptr);
  for (const char* method : {"Start", "EnableClipboard"}) {
    GVariant* args = std::string(method) == "Start" ? nullptr : g_variant_new("(@a{sv})", g_variant_new("a{sv}", nullptr));
    GVariant* reply = g_dbus_connection_call_sync(s->bus_, kBusName, s->sessionPath_.c_str(), kSessionInterface,
                                                  method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, &gerror);
    if (!reply) {
      error = std::string("mutter refused the remote-desktop session's ") + method + " (" + messageOf(gerror) + ")";
      return nullptr;
    }
    g_variant_unref(reply);
    if (std::string(method) == "Start") s->running_ = true;
  }

  // What has the focus, where the session's accessibility bus says; without
  // one every paste key is Ctrl+V.
  std::string noFocus;
  s->focus_ = AccessibleFocus::open(s->bus_, noFocus);

  // The context's own wake-up descriptor is the one to watch: GDBus wakes
  // it whenever it queues a signal or an answer for us.
  GPollFD fds[8];
  gint priority = 0, timeout = 0;
  g_main_context_acquire(s->context_);
  g_main_context_prepare(s->context_, &priority);
  gint n = g_main_context_query(s->context_, priority, &timeout, fds, 8);
  g_main_context_check(s->context_, priority, fds, n < 8 ? n : 8);
  g_main_context_dispatch(s->context_);
  g_main_context_release(s->context_);
  if (n < 1) {
    error = "no descriptor to watch for the session bus";
    return nullptr;
  }
  s->wakeFd_ = fds[0].fd;
  // mutter drops the first key events of a new session's keyboard; a
  // press of Control alone, which no application acts on, takes that loss.
  s->notifyKeysym(0xffe3, true);
  s->notifyKeysym(0xffe3, false);
  s->sync();
  return s;
}

MutterSession::~MutterSession() {
  onClosed = nullptr;
  onTransfer = nullptr;
  onOwnerChanged = nullptr;
  if (bus_) {
    if (running_) {
      g_dbus_connection_call(bus_, kBusName, sessionPath_.c_str(), kSessionInterface, "Stop", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    if (ownerWatch_) g_dbus_connection_signal_unsubscribe(bus_, ownerWatch_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  focus_.reset();
  if (context_) {
    pump();
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
}

// Never blocks: it stops as soon as nothing is ready. After 1000 rounds it returns anyway, and
// what is left waits for the next call.
void MutterSession::pump() {
  for (int i = 0; i < 1000 && g_main_context_iteration(context_, FALSE); ++i) {
  }
}

void MutterSession::sync() {
  // Messages arrive in order, so signals sent before the answer are already queued in context_
  // when the call returns. A failed ping is not reported; pump() runs either way. Callbacks run
  // inside sync(), so callers must expect their state to change across it.
  GVariant* reply = g_dbus_connection_call_sync(bus_, kBusName, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  pump();
}

void MutterSession::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                             GVariant* parameters, gpointer self) {
  auto* s = static_cast<MutterSession*>(self);
  std::string name = signal;
  if (name == "SelectionTransfer" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(su)"))) {
    const gchar* mime = nullptr;
    guint32 serial = 0;
    g_variant_get(parameters, "(&su)", &mime, &serial);
    if (s->onTransfer) {
      s->onTransfer(mime, serial);
    } else {
      s->selectionWriteDone(serial, false);
    }
  } else if (name == "SelectionOwnerChanged" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a{sv})"))) {
    GVariant* options = g_variant_get_child_value(parameters, 0);
    gboolean isOwner = FALSE;
    g_variant_lookup(options, "session-is-owner", "b", &isOwner);
    // mutter 43 sends the list wrapped in a tuple, "(as)"; a bare "as" is
    // taken too.
    std::vector<std::string> mimes;
    GVariant* list = g_variant_lookup_value(options, "mime-types", nullptr);
    if (list && g_variant_is_of_type(list, G_VARIANT_TYPE("(as)"))) {
      GVariant* inner = g_variant_get_child_value(list, 0);
      g_variant_unref(list);
      list = inner;
    }
    if (list && g_variant_is_of_type(list, G_VARIANT_TYPE("as"))) {
      gsize n = g_variant_n_children(list);
      for (gsize i = 0; i < n; ++i) {
        const gchar* mime = nullptr;
        g_variant_get_child(list, i, "&s", &mime);
        mimes.push_back(mime);
      }
    }
    if (list) g_variant_unref(list);
    g_variant_unref(options);
    s->foreignOwner_ = !isOwner && !mimes.empty();
    s->foreignMimes_ = isOwner ? std::vector<std::string>{} : mimes;
    if (s->onOwnerChanged) s->onOwnerChanged(isOwner, std::move(mimes));
  } else if (name == "Closed" || name == "NameOwnerChanged") {
    if (name == "NameOwnerChanged") {
      const gchar *owned = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
      g_variant_get(parameters, "(&s&s&s)", &owned, &oldOwner, &newOwner);
      if (*newOwner) return;
    }
    if (!s->running_) return;
    s->running_ = false;
    if (s->onClosed) s->onClosed();
  }
}

// Null stands for any failure, a timeout included, with the reason dropped. The caller releases
// the reply and the descriptor list.
GVariant* MutterSession::call(const char* method, GVariant* args, const GVariantType* reply, GUnixFDList** fdsOut) {
  return g_dbus_connection_call_with_unix_fd_list_sync(bus_, kBusName, sessionPath_.c_str(), kSessionInterface, method,
                                                       args, reply, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                       fdsOut, nullptr, nullptr);
}

void MutterSession::notifyKeysym(std::uint32_t keysym, bool pressed) {
  // In order with every other call on the connection; nobody waits for it.
  g_dbus_connection_call(bus_, kBusName, sessionPath_.c_str(), kSessionInterface, "NotifyKeyboardKeysym",
                         g_variant_new("(ub)", keysym, pressed), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                         nullptr);
}

void MutterSession::notifyKeycode(std::uint32_t evdev, bool pressed) {
  g_dbus_connection_call(bus_, kBusName, sessionPath_.c_str(), kSessionInterface, "NotifyKeyboardKeycode",
                         g_variant_new("(ub)", evdev, pressed), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                         nullptr);
}

bool MutterSession::setSelection(const std::vector<std::string>& mimes) {
  GVariantBuilder types;
  g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
  for (const std::string& m : mimes) g_variant_builder_add(&types, "s", m.c_str());
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "mime-types", g_variant_builder_end(&types));
  // Passing the builder by address ends and clears it, so neither builder needs freeing. A refusal
  // or a timeout gives false, which publishItems() turns into -1.
  GVariant* reply = call("SetSelection", g_variant_new("(a{sv})", &options), nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

namespace {

// The descriptor a call answered with as its one handle.
int takeHandle(GVariant* reply, GUnixFDList* fds) {
  int fd = -1;
  if (reply && fds) {
    gint32 handle = -1;
    g_variant_get(reply, "(h)", &handle);
    // The handle is an index into the list, and the list gives out a duplicate. It outlives the
    // release below, and the caller has to close it.
    fd = g_unix_fd_list_get(fds, handle, nullptr);
  }
  if (reply) g_variant_unref(reply);
  if (fds) g_object_unref(fds);
  return fd;
}

}  // namespace

int MutterSession::selectionRead(const std::string& mime) {
  // mutter serves one read of a session at a time and counts the last one
  // as under way until its own end of the transfer is done, a moment after
  // we have read everything: a read refused as "in parallel" is asked again.
  for (int attempt = 0;; ++attempt) {
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, kBusName, sessionPath_.c_str(), kSessionInterface, "SelectionRead", g_variant_new("(s)", mime.c_str()),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    // Only the "limits exceeded" error is worth another try; any other failure ends in -1 straight
    // away. At most 100 pauses of 2000 microseconds add up to 200 ms, besides the time of the
    // calls, and the thread is blocked meanwhile.
    if (reply || attempt >= kReadRetries || !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED)) {
      if (error) g_error_free(error);
      return takeHandle(reply, fds);
    }
    g_error_free(error);
    g_usleep(kReadRetryPauseUs);
  }
}

// The serial is the one from the SelectionTransfer signal. After a -1 the transfer is still open
// on mutter's side, so the caller has to report it with selectionWriteDone().
int MutterSession::selectionWrite(std::uint32_t serial) {
  GUnixFDList* fds = nullptr;
  GVariant* reply = call("SelectionWrite", g_variant_new("(u)", serial), G_VARIANT_TYPE("(h)"), &fds);
  return takeHandle(reply, fds);
}

// For a served transfer this runs from finish(), which has closed our end of the pipe by then, so
// the data is complete before success is reported.
void MutterSession::selectionWriteDone(std::uint32_t serial, bool success) {
  g_dbus_connection_call(bus_, kBusName, sessionPath_.c_str(), kSessionInterface, "SelectionWriteDone",
                         g_variant_new("(ub)", serial, success), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                         nullptr);
}

}  // namespace desktop
