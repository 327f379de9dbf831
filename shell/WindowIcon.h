#pragma once
// The application's icon on its windows (_NET_WM_ICON on X11: title bars,
// task bars, window switchers), from the pixel sizes the bundle carries:
// Resources/AppIcon-<size>.png, the same images as the installed hicolor
// icons.
#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <vector>

// The icon files present in `resourcesDir`, smallest first.
std::vector<std::filesystem::path> appIconFiles(const std::optional<std::filesystem::path>& resourcesDir);

// Sets them on `window` and as the default of every window the process makes
// later (dialogs). Files that do not load are left out; with none, nothing
// changes.
void setWindowIcons(GtkWindow* window, const std::optional<std::filesystem::path>& resourcesDir);
