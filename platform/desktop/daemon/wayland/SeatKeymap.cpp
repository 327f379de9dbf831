/*
 * Fetches the compositor's keyboard map over a Wayland connection and locates keysyms in it.
 * Opening takes two round trips: the first announces the seat, the second delivers the keymap to
 * onKeymap, which stores it in keymap_. A later refresh() can run that callback again and release
 * the old map, so a pointer returned earlier must not be used after it. The placement search needs
 * only a keymap and turns its key codes back into evdev codes.
 */
#include "SeatKeymap.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <string>

namespace desktop {
namespace {

// Keymaps count key codes as X does: the evdev code plus 8.
constexpr std::uint32_t kEvdevOffset = 8;

// libwayland aborts when an event arrives whose listener slot is null, so the events of no
// interest get empty handlers. The seat is bound at version 1, while the name and repeat events
// belong to later versions; their slots are filled all the same.
void ignoreEnter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void ignoreLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void ignoreKey(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void ignoreModifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                     std::uint32_t) {}
void ignoreRepeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
void ignoreCapabilities(void*, wl_seat*, std::uint32_t) {}
void ignoreName(void*, wl_seat*, const char*) {}
void ignoreRemove(void*, wl_registry*, std::uint32_t) {}

// Where the keysym is in one group: the key and level, lowest level first.
bool findInGroup(xkb_keymap* keymap, xkb_layout_index_t group, xkb_keysym_t keysym, xkb_keycode_t& at) {
  xkb_keycode_t min = xkb_keymap_min_keycode(keymap), max = xkb_keymap_max_keycode(keymap);
  // Levels form the outer loop so that a key giving the keysym without a modifier wins over a
  // lower key code that needs Shift.
  for (xkb_level_index_t level = 0; level < 4; ++level) {
    for (xkb_keycode_t code = min; code <= max; ++code) {
      if (group >= xkb_keymap_num_layouts_for_key(keymap, code)) continue;
      const xkb_keysym_t* syms = nullptr;
      int n = xkb_keymap_key_get_syms_by_level(keymap, code, group, level, &syms);
      for (int i = 0; i < n; ++i) {
        // A code below 8 has no evdev counterpart; subtracting the offset from it would wrap
        // around.
        if (syms[i] == keysym && code >= kEvdevOffset) {
          at = code;
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

// The first group with the keysym fixes evdev, and the loop goes on only to settle inEveryGroup.
// For "v" with the groups us and ru, us has it at code 55, so evdev is 55 - 8 = 47 and found is
// true, while ru lacks it and inEveryGroup becomes false.
KeyPlacement placeKeysym(xkb_keymap* keymap, xkb_keysym_t keysym, std::uint32_t fallbackEvdev) {
  KeyPlacement p;
  p.evdev = fallbackEvdev;
  if (!keymap) return p;
  xkb_layout_index_t groups = xkb_keymap_num_layouts(keymap);
  p.inEveryGroup = groups > 0;
  for (xkb_layout_index_t g = 0; g < groups; ++g) {
    xkb_keycode_t at = 0;
    if (!findInGroup(keymap, g, keysym, at)) {
      p.inEveryGroup = false;
    } else if (!p.found) {
      p.found = true;
      p.evdev = at - kEvdevOffset;
    }
  }
  return p;
}

void SeatKeymap::onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                          std::uint32_t) {
  auto* s = static_cast<SeatKeymap*>(data);
  // The first seat announced is kept and later ones are ignored.
  if (std::string(interface) == wl_seat_interface.name && !s->seat_) {
    s->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  }
}

void SeatKeymap::onKeymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
  auto* s = static_cast<SeatKeymap*>(data);
  // The descriptor belongs to this handler, so it is closed on the refusing path too.
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    close(fd);
    return;
  }
  void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid without its descriptor.
  close(fd);
  if (text == MAP_FAILED) return;
  // The size includes a closing NUL, which is not passed to the parser. A size of 0 can't reach
  // this line and wrap, because mmap refuses an empty mapping.
  xkb_keymap* keymap = xkb_keymap_new_from_buffer(s->context_, static_cast<const char*>(text), size - 1,
                                                  XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  munmap(text, size);
  // A map that does not compile leaves the previous one in effect.
  if (!keymap) return;
  if (s->keymap_) xkb_keymap_unref(s->keymap_);
  s->keymap_ = keymap;
}

std::unique_ptr<SeatKeymap> SeatKeymap::open(std::string& error) {
  std::unique_ptr<SeatKeymap> s(new SeatKeymap());
  s->display_ = wl_display_connect(nullptr);
  if (!s->display_) {
    error = "no Wayland display answers";
    return nullptr;
  }
  s->context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  // Static because libwayland keeps the pointer to the listener, not a copy of it.
  static const wl_registry_listener registryListener = {&SeatKeymap::onGlobal, &ignoreRemove};
  s->registry_ = wl_display_get_registry(s->display_);
  wl_registry_add_listener(s->registry_, &registryListener, s.get());
  wl_display_roundtrip(s->display_);
  if (!s->seat_ || !s->context_) {
    error = "the compositor offers no seat";
    return nullptr;
  }
  static const wl_seat_listener seatListener = {&ignoreCapabilities, &ignoreName};
  wl_seat_add_listener(s->seat_, &seatListener, s.get());
  static const wl_keyboard_listener keyboardListener = {&SeatKeymap::onKeymap, &ignoreEnter,     &ignoreLeave,
                                                        &ignoreKey,            &ignoreModifiers, &ignoreRepeat};
  s->keyboard_ = wl_seat_get_keyboard(s->seat_);
  wl_keyboard_add_listener(s->keyboard_, &keyboardListener, s.get());
  s->refresh();
  return s;
}

// Also runs for an object that open() gave up on halfway, hence the test of each member. The
// proxies go before the display they belong to.
SeatKeymap::~SeatKeymap() {
  if (keymap_) xkb_keymap_unref(keymap_);
  if (context_) xkb_context_unref(context_);
  if (!display_) return;
  if (keyboard_) wl_keyboard_destroy(keyboard_);
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  wl_display_disconnect(display_);
}

xkb_keymap* SeatKeymap::refresh() {
  // When the connection fails, the last keymap received still answers.
  if (wl_display_roundtrip(display_) < 0) return keymap_;
  return keymap_;
}

}  // namespace desktop
