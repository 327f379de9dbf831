/*
 * Holds the menus as constant tables and maps each action to a fixed name. The accessors return
 * spans over these static arrays, so a caller may keep one for the whole run and must not free it.
 * Entries are listed in the order the arrays give them.
 */
#include "MenuModel.h"

namespace {

// The None action is what marks a separator; isSeparator does not look at the empty title.
constexpr MenuItemSpec kSeparator{"", MenuAction::None, ""};

constexpr MenuItemSpec kStatusMenu[] = {
    {"打开 Ombrel 控制台", MenuAction::ShowMainWindow, "o"},
    {"重新加载界面", MenuAction::ReloadWebView, "r"},
    {"在默认浏览器中打开", MenuAction::OpenInBrowser, ""},
    {"打开日志目录", MenuAction::OpenLogsDir, ""},
    {"关于作者", MenuAction::OpenAboutAuthor, ""},
    kSeparator,
    {"退出 Ombrel", MenuAction::QuitApp, "q"},
};

// Keys belong to a table, not to an action: OpenInBrowser has "b" here and none in the status
// menu.
constexpr MenuItemSpec kApplicationMenu[] = {
    {"关于 Ombrel", MenuAction::StandardAboutPanel, ""},
    {"关于作者", MenuAction::OpenAboutAuthor, ""},
    kSeparator,
    {"重新加载界面", MenuAction::ReloadWebView, "r"},
    {"在默认浏览器中打开", MenuAction::OpenInBrowser, "b"},
    {"打开日志目录", MenuAction::OpenLogsDir, "l"},
    {"隐藏窗口", MenuAction::HideMainWindow, "w"},
    kSeparator,
    {"退出 Ombrel", MenuAction::QuitApp, "q"},
};

constexpr MenuItemSpec kEditMenu[] = {
    {"剪切", MenuAction::Cut, "x"},
    {"拷贝", MenuAction::Copy, "c"},
    {"粘贴", MenuAction::Paste, "v"},
    {"全选", MenuAction::SelectAll, "a"},
};

}  // namespace

std::span<const MenuItemSpec> statusMenuItems() { return kStatusMenu; }
std::span<const MenuItemSpec> applicationMenuItems() { return kApplicationMenu; }
std::span<const MenuItemSpec> editMenuItems() { return kEditMenu; }

// The switch has no default, so a compiler can warn when a new action lacks a name.
std::string_view actionName(MenuAction action) {
  switch (action) {
    case MenuAction::None: return "";
    case MenuAction::ShowMainWindow: return "showMainWindow";
    case MenuAction::HideMainWindow: return "hideMainWindow";
    case MenuAction::ReloadWebView: return "reloadWebView";
    case MenuAction::OpenInBrowser: return "openInBrowser";
    case MenuAction::OpenLogsDir: return "openLogsDir";
    case MenuAction::OpenAboutAuthor: return "openAboutAuthor";
    case MenuAction::QuitApp: return "quitApp";
    case MenuAction::StandardAboutPanel: return "orderFrontStandardAboutPanel";
    case MenuAction::Cut: return "cut";
    case MenuAction::Copy: return "copy";
    case MenuAction::Paste: return "paste";
    case MenuAction::SelectAll: return "selectAll";
  }
  // Reached only by a value outside the enumerators.
  return "";
}
