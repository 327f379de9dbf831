/*
 * Pins the exact titles, actions, keys and order of the status, application and edit menus. Each
 * menu test passes the live item list and a literal table to one helper, which compares them row
 * by row. The last test walks the application and edit lists together and collects the keys, so
 * that a key shared by both would have to mean the same action.
 */
#include "MenuModel.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Expected {
  std::string_view title;
  MenuAction action;
  std::string_view key;
};

void expectMenu(std::span<const MenuItemSpec> items, const std::vector<Expected>& expected) {
  // The assertion leaves this helper when the sizes differ, so the loop cannot index past the end
  // of the shorter expected table.
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Failure messages count from 1, so the first row is reported as "item 1".
    EXPECT_EQ(items[i].title, expected[i].title) << "item " << i + 1;
    EXPECT_EQ(items[i].action, expected[i].action) << "item " << i + 1;
    EXPECT_EQ(items[i].key, expected[i].key) << "item " << i + 1;
  }
}

}  // namespace

TEST(MenuModel, StatusMenu) {
  expectMenu(statusMenuItems(), {
                                    {"打开 Ombrel 控制台", MenuAction::ShowMainWindow, "o"},
                                    {"重新加载界面", MenuAction::ReloadWebView, "r"},
                                    {"在默认浏览器中打开", MenuAction::OpenInBrowser, ""},
                                    {"打开日志目录", MenuAction::OpenLogsDir, ""},
                                    {"关于作者", MenuAction::OpenAboutAuthor, ""},
                                    {"", MenuAction::None, ""},
                                    {"退出 Ombrel", MenuAction::QuitApp, "q"},
                                });
}

TEST(MenuModel, ApplicationMenu) {
  expectMenu(applicationMenuItems(), {
                                         {"关于 Ombrel", MenuAction::StandardAboutPanel, ""},
                                         {"关于作者", MenuAction::OpenAboutAuthor, ""},
                                         {"", MenuAction::None, ""},
                                         {"重新加载界面", MenuAction::ReloadWebView, "r"},
                                         {"在默认浏览器中打开", MenuAction::OpenInBrowser, "b"},
                                         {"打开日志目录", MenuAction::OpenLogsDir, "l"},
                                         {"隐藏窗口", MenuAction::HideMainWindow, "w"},
                                         {"", MenuAction::None, ""},
                                         {"退出 Ombrel", MenuAction::QuitApp, "q"},
                                     });
}

// The size check in the helper is what proves the absence: with four rows expected, a fifth entry
// such as undo fails before any row is compared.
TEST(MenuModel, EditMenuHasNoUndoOrRedo) {
  EXPECT_EQ(kEditMenuTitle, "编辑");
  expectMenu(editMenuItems(), {
                                  {"剪切", MenuAction::Cut, "x"},
                                  {"拷贝", MenuAction::Copy, "c"},
                                  {"粘贴", MenuAction::Paste, "v"},
                                  {"全选", MenuAction::SelectAll, "a"},
                              });
}

TEST(MenuModel, MainMenuKeysAreDistinct) {
  // One key, one action across the window's menus (the keys become
  // application-wide accelerators).
  std::vector<std::pair<std::string_view, MenuAction>> seen;
  for (auto items : {applicationMenuItems(), editMenuItems()}) {
    for (const MenuItemSpec& item : items) {
      // Items without a key claim no accelerator. Without this skip they would all meet on the
      // empty string and be reported as clashes.
      if (item.key.empty()) continue;
      for (const auto& [key, action] : seen) {
        if (key == item.key) {
          EXPECT_EQ(action, item.action) << item.key;
        }
      }
      // Appended even if the key was met before, so the list counts keyed items rather than
      // different keys.
      seen.emplace_back(item.key, item.action);
    }
  }
  // The application menu gives r, b, l, w and q, the edit menu x, c, v and a: 5 + 4 = 9. The count
  // also keeps the test from passing on empty lists, where the loops check nothing.
  EXPECT_EQ(seen.size(), 9u);
}
