#pragma once
// The one key map of the daemon: the platform's virtual key codes and event
// flags, as the client posted them, and what a backend presses for them.
//
// Each key has its keysym, which a route that goes by the keyboard map in
// effect looks up there (X11's key codes, the GNOME remote-desktop session's
// keysyms), and its evdev code in the "us" layout, for a route that uploads
// that keymap itself (a virtual keyboard). Keysyms are the X protocol's
// numbers, which xkbcommon's XKB_KEY_* share.
#include <cstdint>
#include <vector>

namespace desktop {

struct VirtualKey {
  std::uint16_t virtualKey;
  std::uint32_t keysym;
  std::uint32_t evdev;  // linux/input-event-codes.h, as the "us" keymap reads it
};

// The ANSI keyboard's letters, digits, Return, Tab, Space, Escape, Delete and
// the arrows; null for any other key, which is not posted.
const VirtualKey* findVirtualKey(std::uint16_t virtualKey);

enum class Modifier { control, shift, alt };

// The modifiers a press with these flags holds, in this order: Command and
// Control become Control (paste is Ctrl+V), Option becomes Alt, Shift stays
// Shift. Caps Lock is not pressed.
std::vector<Modifier> modifiersFor(std::uint64_t flags);

std::uint32_t keysymOf(Modifier m);
std::uint32_t evdevOf(Modifier m);

// The paste chord: V with Command or Control, without Shift or Option (a
// backend may turn it into the focused terminal's own paste key).
bool isPasteChord(const VirtualKey& key, std::uint64_t flags);

}  // namespace desktop
