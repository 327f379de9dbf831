/*
 * Looks up which rendered icon sizes exist on disk, loads those into one pixbuf list and hands
 * that list to GTK.
 */
#include "WindowIcon.h"

#include <string>

namespace fs = std::filesystem;

namespace {

// The sizes packaging renders from the drawing.
constexpr int kIconSizes[] = {48, 256};

}  // namespace

std::vector<fs::path> appIconFiles(const std::optional<fs::path>& resourcesDir) {
  std::vector<fs::path> files;
  if (!resourcesDir) return files;
  for (int size : kIconSizes) {
    const fs::path file = *resourcesDir / ("AppIcon-" + std::to_string(size) + ".png");
    // With an error code passed, a path that cannot be examined counts as absent instead of
    // throwing.
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) files.push_back(file);
  }
  return files;
}

void setWindowIcons(GtkWindow* window, const std::optional<fs::path>& resourcesDir) {
  GList* icons = nullptr;
  for (const fs::path& file : appIconFiles(resourcesDir)) {
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) icons = g_list_append(icons, icon);
  }
  if (icons == nullptr) return;
  gtk_window_set_default_icon_list(icons);
  if (window != nullptr) gtk_window_set_icon_list(window, icons);
  // GTK takes its own references, so the list and this function's reference to each pixbuf are
  // released here.
  g_list_free_full(icons, g_object_unref);
}
