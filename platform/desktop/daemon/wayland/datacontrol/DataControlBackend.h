#pragma once
// Compositors that offer data-control (wlroots' sway and the like, KDE's
// KWin): the pasteboard as the seat's clipboard selection through
// data-control, key events through the daemon's virtual keyboard on wlroots
// or KWin's fake input (DataControlSession).
#include <memory>
#include <string>

#include "DataControlSession.h"
#include "backend/Backend.h"
#include "backend/KeyEventSink.h"
#include "wayland/ClipboardReaders.h"
#include "wayland/SeatKeymap.h"
#include "wayland/SelectionPasteboard.h"

namespace desktop {

class DataControlPasteboard final : public SelectionPasteboard {
 public:
  explicit DataControlPasteboard(DataControlSession& session);

 protected:
  void sync() override { w_.sync(); }
  bool publish(const std::vector<std::string>& mimes) override;
  int receive(const std::string& mime) override { return w_.receive(mime); }
  int eventFd() override { return w_.fd(); }
  void dispatch() override { w_.pump(); }
  // The reader makes the pipe we write into and keeps its read end.
  bool readByClipboardTool(int fd) override;

 private:
  DataControlSession& w_;
  // The clipboard tools running, looked up at most once a second (a paste's
  // transfers come within it; copyq alone asks a dozen times).
  std::vector<pid_t> tools_;
  long long toolsAtMs_ = -1;
};

// Evdev key codes: of our own "us" keymap on the virtual keyboard, so the
// posted key is there whatever the user's layout; read through KWin's layout
// with fake input. The virtual keyboard is a device of its own:
// its modifier state is exactly what a press sets, whatever the user holds
// on another keyboard. Modifiers of the posted flags go down before the key
// and up after it.
//
// KWin's fake input reads the codes through the user's layout instead: there
// the V is pressed on the key that gives "v" in the first group of the
// layout in effect that has one, and a layout with no V at all (Russian
// alone) gets Shift+Insert for the paste, which every layout has.
class DataControlKeySink final : public KeyEventSink {
 public:
  explicit DataControlKeySink(DataControlSession& session);
  ~DataControlKeySink() override;
  bool available() override { return w_.connected(); }
  void post(std::uint16_t keyCode, bool down, std::uint64_t flags) override;

 private:
  DataControlSession& w_;
  // The user's layout, for fake input (null with our own keymap).
  std::unique_ptr<SeatKeymap> layout_;
  std::vector<std::uint32_t> pressed_;
  std::uint32_t key_ = 0;
};


// The data-control backend's opener: the two above and trust while the
// compositor stays connected. Null, with error set, when no Wayland display
// answers or it lacks data-control or a key route.
std::unique_ptr<Backend> openDataControl(std::string& error);

}  // namespace desktop
