#pragma once
// Terminals on Wayland, told by the app_id (or the window class of an
// XWayland window) of what has the focus. A terminal takes Ctrl+V as the
// control character 0x16 and pastes the clipboard with Ctrl+Shift+V: VTE
// terminals (gnome-terminal, xfce4-terminal, ...), foot, Alacritty, Konsole,
// kitty, WezTerm and the like.
#include <cstdint>
#include <string_view>
#include <vector>

#include "backend/VirtualKeys.h"

namespace desktop {

// Compared without case.
bool pastesWithCtrlShiftV(std::string_view appId);

// The modifiers to hold for this key and these flags: modifiersFor(flags),
// and Shift added to the paste chord (Ctrl+V) when a terminal has the focus
// (told by its app_id, or otherwise by the backend), which pastes with
// Ctrl+Shift+V.
std::vector<Modifier> chordModifiers(const VirtualKey& key, std::uint64_t flags, bool terminalFocused);

}  // namespace desktop
