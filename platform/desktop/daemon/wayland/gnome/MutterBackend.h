#pragma once
// GNOME on Wayland: the pasteboard as the compositor's clipboard selection
// and key events as keysyms, both through the daemon's remote-desktop
// session with mutter (MutterSession).
#include <memory>
#include <string>

#include "backend/Backend.h"
#include "backend/KeyEventSink.h"
#include "MutterSession.h"
#include "wayland/SeatKeymap.h"
#include "wayland/SelectionPasteboard.h"

namespace desktop {

class MutterPasteboard final : public SelectionPasteboard {
 public:
  explicit MutterPasteboard(MutterSession& session);

 protected:
  void sync() override { m_.sync(); }
  bool publish(const std::vector<std::string>& mimes) override;
  int receive(const std::string& mime) override { return m_.selectionRead(mime); }
  int eventFd() override { return m_.fd(); }
  void dispatch() override { m_.pump(); }

 private:
  MutterSession& m_;
};

// Keys by keysym, where mutter finds them in the layout in effect, as long
// as every group of that layout has the keysym; else by the evdev code
// that the layout turns into it (the first group that has it), since mutter
// drops a keysym the active group lacks ("No keycode found for keyval").
// When no group has it (the "v" of a Russian layout alone), the code of its
// place on the "us" layout, which applications match shortcuts by. The
// modifiers of the posted flags are pressed the same way around the key and
// released after it, in reverse order. The session's virtual keyboard is a
// device of its own, so keys the user holds on another keyboard are not
// released for the press (mutter offers no way to see them).
class MutterKeySink final : public KeyEventSink {
 public:
  explicit MutterKeySink(MutterSession& session);
  ~MutterKeySink() override;
  bool available() override { return m_.running(); }
  void post(std::uint16_t keyCode, bool down, std::uint64_t flags) override;

 private:
  // A key pressed and how: by keysym or by evdev code.
  struct Held {
    std::uint32_t code;
    bool byKeysym;
  };
  void press(const Held& key, bool down);

  MutterSession& m_;
  // The layout in effect, from mutter's Wayland seat (null without one).
  std::unique_ptr<SeatKeymap> keymap_;
  std::vector<Held> pressed_;
  Held key_{0, true};
};


// The GNOME backend's opener: the two above and trust while the session
// runs. Null, with error set, when mutter's remote desktop does not answer.
std::unique_ptr<Backend> openGnome(std::string& error);

}  // namespace desktop
