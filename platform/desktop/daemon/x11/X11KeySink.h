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
//
// The paste key (Command-V or Control-V) becomes the focused terminal's own:
// Ctrl+Shift+V where that pastes CLIPBOARD, or Shift+Insert with the
// pasteboard's contents offered as PRIMARY too for those (xterm) that paste
// only PRIMARY from the keyboard. Terminals are told by their window class.
//
// A keysym that the keyboard map in effect lacks (the "v" of Ctrl+V under a
// Russian or Greek layout) is posted on a spare key code, one without
// keysyms, mapped to it for the press. The mapping stays a while after the
// press, since a busy application translates the key only when it gets to
// it, and is then taken back, leaving the user's map as it was.
#include <X11/Xlib.h>

#include <vector>

#include <string>

#include "backend/KeyEventSink.h"
#include "X11Pasteboard.h"
#include "X11Session.h"

namespace desktop {

enum class TerminalPaste { none, clipboardKey, primaryKey };
// How a window of this class (WM_CLASS) pastes from the keyboard.
TerminalPaste terminalPasteFor(const std::string& windowClass);

class X11KeySink final : public KeyEventSink {
 public:
  X11KeySink(X11Session& session, X11Pasteboard& pasteboard) : x_(session), pasteboard_(pasteboard) {}

  ~X11KeySink() override;
  bool available() override { return x_.hasXTest(); }
  void post(std::uint16_t keyCode, bool down, std::uint64_t flags) override;

  // When the spare key code's mapping is due to be taken back, in ms from
  // now (-1: none held); service() takes it back once due.
  int timeoutMs();
  void service();

 private:
  KeyCode keyCodeFor(KeySym keysym);
  // The key code to post for keysym: the map's own, else the spare one
  // mapped to it; 0 when there is none to spare.
  KeyCode keyCodeOrSpare(KeySym keysym);
  void releaseSpare();

  X11Session& x_;
  X11Pasteboard& pasteboard_;
  KeyCode downKey_ = 0;
  bool heldBack_ = false;  // a Return key-down left out: its key-up too
  // Between a key's down and up: the modifiers we pressed for it, and those
  // of the user's that we released.
  std::vector<KeyCode> pressed_;
  std::vector<KeyCode> released_;
  KeyCode spare_ = 0;
  KeySym spareKeysym_ = NoSymbol;
  long long spareUsedMs_ = 0;
};

}  // namespace desktop
