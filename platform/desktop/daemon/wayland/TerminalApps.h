#pragma once
// Terminals on Wayland, told by the app_id (or the window class of an
// XWayland window) of what has the focus. A terminal takes Ctrl+V as the
// control character 0x16 and pastes the clipboard with Ctrl+Shift+V: VTE
// terminals (gnome-terminal, xfce4-terminal, ...), foot, Alacritty, Konsole,
// kitty, WezTerm and the like.
#include <string_view>

namespace desktop {

// Compared without case.
bool pastesWithCtrlShiftV(std::string_view appId);

}  // namespace desktop
