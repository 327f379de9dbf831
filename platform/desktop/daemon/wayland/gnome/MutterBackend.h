#pragma once
// GNOME on Wayland: the pasteboard as the compositor's clipboard selection
// and key events as keysyms, both through the daemon's remote-desktop
// session with mutter (MutterSession).
#include <memory>
#include <string>

#include "backend/Backend.h"
#include "backend/KeyEventSink.h"
#include "MutterSession.h"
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

// Keysyms of the posted keys: the compositor finds them in the keyboard map
// in effect. Modifiers of the posted flags are pressed around the key and
// released after it, in reverse order. The session's virtual keyboard is a
// device of its own, so keys the user holds on another keyboard are not
// released for the press (mutter offers no way to see them).
class MutterKeySink final : public KeyEventSink {
 public:
  explicit MutterKeySink(MutterSession& session) : m_(session) {}
  bool available() override { return m_.running(); }
  void post(std::uint16_t keyCode, bool down, std::uint64_t flags) override;

 private:
  MutterSession& m_;
  std::vector<std::uint32_t> pressed_;
};


// The GNOME backend's opener: the two above and trust while the session
// runs. Null, with error set, when mutter's remote desktop does not answer.
std::unique_ptr<Backend> openGnome(std::string& error);

}  // namespace desktop
