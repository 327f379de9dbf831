#include "StatusItem.h"

#include <libayatana-appindicator/app-indicator.h>

#include <string>

namespace fs = std::filesystem;

std::optional<fs::path> statusBarIconResource(const std::optional<fs::path>& resourcesDir) {
  if (!resourcesDir) return std::nullopt;
  for (const char* name : {"StatusBarIcon.png", "StatusBarIcon.svg"}) {
    std::error_code ec;
    const fs::path candidate = *resourcesDir / name;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

StatusItem::StatusItem(const std::optional<fs::path>& iconFile, GtkWidget* menu) : menu_(menu) {
  g_object_ref_sink(menu_);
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
