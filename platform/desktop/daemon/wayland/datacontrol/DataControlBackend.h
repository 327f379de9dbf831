#pragma once
// wlroots compositors: the pasteboard as the seat's clipboard selection
// through data-control, key events through the daemon's virtual keyboard
// (WlrSession).
#include "backend/KeyEventSink.h"
#include "DataControlSession.h"
#include "wayland/SelectionPasteboard.h"

namespace desktop {

class WlrPasteboard final : public SelectionPasteboard {
 public:
  explicit WlrPasteboard(WlrSession& session);

 protected:
  void sync() override { w_.sync(); }
  bool publish(const std::vector<std::string>& mimes) override;
  int receive(const std::string& mime) override { return w_.receive(mime); }
  int eventFd() override { return w_.fd(); }
  void dispatch() override { w_.pump(); }

 private:
  WlrSession& w_;
};

// Evdev key codes of our own "us" keymap, so the posted key is there
// whatever the user's layout. The virtual keyboard is a device of its own:
// its modifier state is exactly what a press sets, whatever the user holds
// on another keyboard. Modifiers of the posted flags go down before the key
// and up after it.
class WlrKeySink final : public KeyEventSink {
 public:
  explicit WlrKeySink(WlrSession& session) : w_(session) {}
  bool available() override { return w_.connected(); }
  void post(std::uint16_t keyCode, bool down, std::uint64_t flags) override;

 private:
  WlrSession& w_;
  std::vector<std::uint32_t> pressed_;
};

}  // namespace desktop
