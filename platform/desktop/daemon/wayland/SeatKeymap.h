#pragma once
// The keyboard map in effect on a Wayland compositor, as it hands it to
// every client's wl_keyboard (and hands again when the user changes the
// layout), and where a key of ours is in it. For a route that presses keys
// through the compositor's own layout (mutter's remote-desktop keysyms and
// key codes, KWin's fake input), so it can press the code that the user's
// layout turns into the key.
//
// Single-threaded, on the daemon's loop thread. The connection is the
// daemon's own, read only when refresh() asks (a round trip).
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <memory>
#include <string>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_keyboard;

namespace desktop {

// How to press one keysym in a keymap.
struct KeyPlacement {
  // Every layout (group) of the keymap has the keysym: pressing it by keysym
  // works whichever group is active.
  bool inEveryGroup = false;
  // The evdev code of the key that gives the keysym in the first group that
  // has it, at its lowest level; else `fallbackEvdev` (no group has it: the
  // key's place on the "us" layout, where shortcuts of Latin letters are
  // matched by key when the layout lacks their letter).
  std::uint32_t evdev = 0;
  bool found = false;
};
KeyPlacement placeKeysym(xkb_keymap* keymap, xkb_keysym_t keysym, std::uint32_t fallbackEvdev);

class SeatKeymap {
 public:
  // Connects to the display of WAYLAND_DISPLAY and asks for the seat's
  // keyboard. Null, with error set, when no display answers.
  static std::unique_ptr<SeatKeymap> open(std::string& error);
  ~SeatKeymap();
  SeatKeymap(const SeatKeymap&) = delete;
  SeatKeymap& operator=(const SeatKeymap&) = delete;

  // The keymap in effect after a round trip (the compositor sends a new one
  // when the layout changes); null when it gave none.
  xkb_keymap* refresh();

 private:
  SeatKeymap() = default;
  static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version);
  static void onKeymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size);

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_keyboard* keyboard_ = nullptr;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
};

}  // namespace desktop
