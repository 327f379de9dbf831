#include "DialogFit.h"

#include <algorithm>

namespace {

GdkMonitor* monitorOf(GtkWindow* parent) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  if (parent != nullptr) {
    if (GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(parent))) {
      if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, window)) return monitor;
    }
  }
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

}  // namespace

void fitDialogToWorkArea(GtkWindow* dialog, GtkWindow* parent) {
  GdkMonitor* monitor = monitorOf(parent);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return;
  // The hint holds whatever size the dialog asks for later (a file chooser
  // restores its remembered size when it is mapped); GTK and the window
  // manager both keep to it.
  GdkGeometry hints{};
  hints.max_width = area.width;
  hints.max_height = area.height;
  gtk_window_set_geometry_hints(dialog, nullptr, &hints, GDK_HINT_MAX_SIZE);
  int width = 0;
  int height = 0;
  gtk_window_get_default_size(dialog, &width, &height);
  if (width > area.width || height > area.height) {
    gtk_window_set_default_size(dialog, std::min(width, area.width), std::min(height, area.height));
  }
}
