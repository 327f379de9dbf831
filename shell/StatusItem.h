#pragma once
// The status item: an icon in the desktop's tray (StatusNotifierItem, with the
// legacy tray as fallback) carrying the status menu. A desktop without any
// tray simply shows nothing; that is not an error.
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>

inline constexpr const char* kFallbackStatusIconName = "audio-input-microphone-symbolic";

// The "StatusBarIcon" image resource in `resourcesDir`, if there is one.
std::optional<std::filesystem::path> statusBarIconResource(const std::optional<std::filesystem::path>& resourcesDir);

class StatusItem {
public:
  // Takes ownership of `menu` (a GtkMenu). `iconFile` is the image resource;
  // none selects the themed fallback icon, described as "Ombrel".
  StatusItem(const std::optional<std::filesystem::path>& iconFile, GtkWidget* menu);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // True when a tray shows the item now: a StatusNotifierWatcher with a
  // registered host on the session bus, or an X system tray on the display.
  // Asked when it matters (the window's close button), with a short bus
  // time-out; a desktop without either (GNOME as shipped) answers false.
  static bool trayIsShown();

private:
  GObject* indicator_;
  GtkWidget* menu_;
};
