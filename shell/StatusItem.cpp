#include "StatusItem.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

namespace fs = std::filesystem;

std::optional<fs::path> statusBarIconResource(const std::optional<fs::path>& resourcesDir) {
  if (!resourcesDir) return std::nullopt;
  // The PNG wins when both files exist.
  for (const char* name : {"StatusBarIcon.png", "StatusBarIcon.svg"}) {
    std::error_code ec;
    const fs::path candidate = *resourcesDir / name;
    // The error_code overload turns an unreadable path into false instead of an exception.
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

namespace {

bool statusNotifierHostRegistered();

// The indicator library shows a legacy tray icon (GtkStatusIcon, which an X
// system tray embeds whenever one runs) while no StatusNotifier host is
// there, and takes it away when one appears. Its own hooks are kept, with
// three rules around them: no legacy icon off X11 (a Wayland display has no
// such tray, and GTK complains when one is made there); none while a host is
// registered; and never a second one.
//
// The second rule is what keeps XFCE's panel (whose tray hosts both kinds)
// to one icon: when the watcher goes the library starts a 100 ms timer for
// its fallback, and when the watcher's going and coming reach a main loop
// that was busy (the window being built at a login, while the restored
// panel comes up; a panel restarted meanwhile) the item is registered with
// the new watcher before that timer fires. The library takes a legacy icon
// away only when the registration finds one, so its fallback would stay
// beside the item.
GtkStatusIcon* (*libraryFallback)(AppIndicator*) = nullptr;
void (*libraryUnfallback)(AppIndicator*, GtkStatusIcon*) = nullptr;
GtkStatusIcon* shownFallback = nullptr;

void removeFallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (icon == nullptr) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(icon, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (icon == shownFallback) shownFallback = nullptr;
  if (libraryUnfallback != nullptr) libraryUnfallback(indicator, icon);
}

GtkStatusIcon* singleFallback(AppIndicator* indicator) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display) || libraryFallback == nullptr) return nullptr;
  if (statusNotifierHostRegistered()) return nullptr;
  if (shownFallback != nullptr) return nullptr;  // the one there stays the only one
  shownFallback = libraryFallback(indicator);
  return shownFallback;
}

void installFallbackRules() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  auto* indicatorClass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
  libraryFallback = indicatorClass->fallback;
  libraryUnfallback = indicatorClass->unfallback;
  indicatorClass->fallback = singleFallback;
  indicatorClass->unfallback = removeFallback;
}

}  // namespace

StatusItem::StatusItem(const std::optional<fs::path>& iconFile, GtkWidget* menu) : menu_(menu) {
  g_object_ref_sink(menu_);
  installFallbackRules();
  AppIndicator* indicator;
  if (iconFile) {
    // The tray looks the icon up by name in the given directory.
    indicator = app_indicator_new("orvane-audio", iconFile->stem().c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(indicator, iconFile->parent_path().c_str());
    app_indicator_set_icon_full(indicator, iconFile->stem().c_str(), "Ombrel");
  } else {
    indicator = app_indicator_new("orvane-audio", kFallbackStatusIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_full(indicator, kFallbackStatusIconName, "Ombrel");
  }
  app_indicator_set_title(indicator, "Ombrel");
  app_indicator_set_menu(indicator, GTK_MENU(menu_));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = G_OBJECT(indicator);
}

StatusItem::~StatusItem() {
  g_object_unref(indicator_);
  g_object_unref(menu_);
}

namespace {

constexpr int kWatcherTimeoutMs = 500;

// Blocks the calling thread for the bus call; a missing bus, an error or a time-out all count as
// no host.
bool statusNotifierHostRegistered() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  // NO_AUTO_START keeps the question from launching a watcher that is not running.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherTimeoutMs, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The property arrives inside a variant, so its type is checked before it is read as a boolean.
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

// The freedesktop system tray: a manager owns _NET_SYSTEM_TRAY_S<screen>.
bool xSystemTrayPresent() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  // Screen 0 gives "_NET_SYSTEM_TRAY_S0"; a selection without an owner means no tray manager is
  // running.
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  return XGetSelectionOwner(xdisplay, XInternAtom(xdisplay, selection.c_str(), False)) != None;
}

}  // namespace

// The X display is asked only when the bus gave no positive answer.
bool StatusItem::trayIsShown() { return statusNotifierHostRegistered() || xSystemTrayPresent(); }
