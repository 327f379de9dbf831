#pragma once
// The shell's three menus as data: the status menu, the application menu and
// the edit menu. The GTK layer turns each table into a menu and each key into
// a Ctrl accelerator; nothing here depends on GTK.
#include <span>
#include <string_view>

enum class MenuAction {
  None,  // separator
  ShowMainWindow,
  HideMainWindow,
  ReloadWebView,
  OpenInBrowser,
  OpenLogsDir,
  OpenAboutAuthor,
  QuitApp,
  StandardAboutPanel,
  Cut,
  Copy,
  Paste,
  SelectAll,
};

struct MenuItemSpec {
  std::string_view title;  // empty for a separator
  MenuAction action;
  std::string_view key;  // lower-case letter used with Ctrl; empty for none

  bool isSeparator() const { return action == MenuAction::None; }
};

inline constexpr std::string_view kEditMenuTitle = "编辑";

std::span<const MenuItemSpec> statusMenuItems();
std::span<const MenuItemSpec> applicationMenuItems();
std::span<const MenuItemSpec> editMenuItems();

// A stable action name ("showMainWindow", "copy", ...), used for GAction names.
std::string_view actionName(MenuAction action);
