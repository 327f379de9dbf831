#pragma once
// Key events into the X server through XTest, to whichever window has the
// keyboard focus.
//
// The platform's virtual key codes become key codes of the keyboard map in
// effect (by keysym: 9 is "v", 36 is Return, ...); the Command flag becomes
// Control (paste is Ctrl+V), Control stays Control, Option becomes Alt,
// Shift stays Shift. Modifiers the user still holds when a key goes down are
// released first and pressed again after the key comes up, so the press
// carries exactly the posted flags.
#include <X11/Xlib.h>

#include <vector>

#include "KeyEventSink.h"
#include "X11Session.h"

namespace desktop {

class X11KeySink final : public KeyEventSink {
 public:
  explicit X11KeySink(X11Session& session) : x_(session) {}

  bool available() override { return x_.hasXTest(); }
  void post(std::uint16_t keyCode, bool down, std::uint64_t flags) override;

 private:
  KeyCode keyCodeFor(KeySym keysym);

  X11Session& x_;
  // Between a key's down and up: the modifiers we pressed for it, and those
  // of the user's that we released.
  std::vector<KeyCode> pressed_;
  std::vector<KeyCode> released_;
};

}  // namespace desktop
