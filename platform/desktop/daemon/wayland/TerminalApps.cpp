/*
 * Matches a window's id against a fixed table of terminal names and builds the modifier list for a
 * key press. The two functions don't call each other: the caller passes the answer of the first on
 * as terminalFocused.
 */
#include "TerminalApps.h"

#include <strings.h>

#include <string>

namespace desktop {
namespace {

// app_ids as the terminals set them (Debian 12), and the window classes of
// the same terminals under XWayland.
constexpr const char* kTerminals[] = {
    "foot",           "footclient",     "Alacritty",          "org.gnome.Terminal", "gnome-terminal-server",
    "gnome-terminal", "org.kde.konsole", "konsole",           "kitty",              "xfce4-terminal",
    "Xfce4-terminal", "com.gexperts.Tilix", "tilix",          "terminator",         "org.wezfurlong.wezterm",
    "mate-terminal",  "lxterminal",     "sakura",             "guake",              "roxterm",
    "terminology",    "qterminal",      "io.elementary.terminal", "org.codeberg.dnkl.foot",
};

}  // namespace

bool pastesWithCtrlShiftV(std::string_view appId) {
  // strcasecmp needs a terminating NUL, which a string_view need not have. Whole names are
  // compared: "FOOT" matches "foot", "foot2" does not.
  std::string id(appId);
  for (const char* name : kTerminals) {
    if (strcasecmp(name, id.c_str()) == 0) return true;
  }
  return false;
}

std::vector<Modifier> chordModifiers(const VirtualKey& key, std::uint64_t flags, bool terminalFocused) {
  std::vector<Modifier> out = modifiersFor(flags);
  if (isPasteChord(key, flags) && terminalFocused) out.push_back(Modifier::shift);
  return out;
}

}  // namespace desktop
