/*
 * Binds KWin's fake input when the registry announces it and names this client to KWin before any
 * key goes out. offer() fills input_, key() sends through it, and release() clears it, so
 * releasing again from the destructor does nothing.
 */
#include "KwinFakeInput.h"

#include <wayland-client.h>

#include <string>

#include "fake-input-client.h"

namespace desktop {

bool KwinFakeInput::offer(wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  // keyboard_key came with version 4.
  if (input_ || std::string(interface) != org_kde_kwin_fake_input_interface.name || version < 4) return false;
  input_ = static_cast<org_kde_kwin_fake_input*>(wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
  org_kde_kwin_fake_input_authenticate(input_, "Ombrel desktop services", "paste dictated text");
  return true;
}

KwinFakeInput::~KwinFakeInput() { release(); }

void KwinFakeInput::release() {
  if (input_) org_kde_kwin_fake_input_destroy(input_);
  input_ = nullptr;
}

// Needs an earlier offer() that returned true; the request is queued until the caller flushes the
// display.
void KwinFakeInput::key(std::uint32_t evdev, bool pressed) {
  org_kde_kwin_fake_input_keyboard_key(input_, evdev, pressed ? WL_KEYBOARD_KEY_STATE_PRESSED
                                                              : WL_KEYBOARD_KEY_STATE_RELEASED);
}

}  // namespace desktop
