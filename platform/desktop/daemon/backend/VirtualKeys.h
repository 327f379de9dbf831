#pragma once
// The platform's virtual key codes and event flags as Wayland routes press
// them: by keysym (the GNOME remote-desktop session) or by evdev key code of
// the "us" keymap the daemon uploads itself (a virtual keyboard).
#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace desktop {

struct VirtualKey {
  std::uint16_t virtualKey;
  std::uint32_t keysym;
  std::uint32_t evdev;  // linux/input-event-codes.h, as the "us" keymap reads it
};

// The ANSI keyboard's letters, digits, Return, Tab, Space, Escape, Delete and
// the arrows; other keys are not posted.
const VirtualKey* findVirtualKey(std::uint16_t virtualKey);

enum class Modifier { control, shift, alt };

// The modifiers a press with these flags holds: Command and Control become
// Control (paste is Ctrl+V), Option becomes Alt, Shift stays Shift.
std::vector<Modifier> modifiersFor(std::uint64_t flags);

// The modifiers to hold for this key and these flags when `focusedAppId`
// has the focus: modifiersFor(flags), and Shift added to the paste chord
// (Ctrl+V) when a terminal has it, which pastes with Ctrl+Shift+V.
std::vector<Modifier> chordModifiers(const VirtualKey& key, std::uint64_t flags, std::string_view focusedAppId);
// Whether the focused application matters for this press: the paste chord.
bool isPasteChord(const VirtualKey& key, std::uint64_t flags);

std::uint32_t keysymOf(Modifier m);
std::uint32_t evdevOf(Modifier m);

}  // namespace desktop
