#pragma once
// What has the keyboard focus on GNOME, as far as a program of the session
// can tell: mutter gives an outside client no focus information on Wayland,
// but the accessibility bus (AT-SPI) reports the focused object of every
// application that speaks it, and a terminal's (VTE's, Konsole's) has the
// terminal role. So the paste key into gnome-terminal can be its own.
//
// The daemon listens for "object:state-changed:focused" on the
// accessibility bus that org.a11y.Bus names on the session bus, and asks
// the focused object's role once. An application without accessibility
// (foot, Alacritty; Qt ones unless accessibility is turned on) is not seen:
// what it focuses keeps the last known answer until another object takes
// the focus or loses it.
//
// Single-threaded, on the daemon's loop thread: signals and answers arrive
// on the thread-default main context when open() runs (MutterSession's),
// which the session's pump() dispatches.
#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>

namespace desktop {

class AccessibleFocus {
 public:
  // Null when there is no accessibility bus to listen on (error says why).
  static std::unique_ptr<AccessibleFocus> open(GDBusConnection* sessionBus, std::string& error);
  ~AccessibleFocus();
  AccessibleFocus(const AccessibleFocus&) = delete;
  AccessibleFocus& operator=(const AccessibleFocus&) = delete;

  // Whether the object that has the focus has the terminal role; asks its
  // role now (bounded) when the answer has not come yet.
  bool terminalFocused();

 private:
  AccessibleFocus() = default;
  static void onStateChanged(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                             GVariant* parameters, gpointer self);
  static void onRole(GObject* bus, GAsyncResult* result, gpointer asked);

  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  GCancellable* cancel_ = nullptr;
  // The focused object (bus name and path) and its role (-1: not known yet).
  std::string sender_, path_;
  std::int64_t role_ = -1;
};

}  // namespace desktop
