#include "X11KeySink.h"

#include <CoreGraphics/CGEvent.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include "backend/VirtualKeys.h"

namespace desktop {
namespace {

// How long a spare key code keeps its keysym after its last press: longer
// than an application may take to get to the key (type-text waits 2 s).
constexpr long long kSpareHoldMs = 3000;

long long nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Terminals by window class (compared without case). xterm and rxvt paste
// only PRIMARY from the keyboard (Shift+Insert) in their default settings;
// VTE terminals (xfce4-terminal, gnome-terminal, ...), Konsole and most
// others paste CLIPBOARD with Ctrl+Shift+V.
constexpr std::pair<const char*, TerminalPaste> kTerminals[] = {
    {"XTerm", TerminalPaste::primaryKey},           {"UXTerm", TerminalPaste::primaryKey},
    {"URxvt", TerminalPaste::primaryKey},           {"Rxvt", TerminalPaste::primaryKey},
    {"Xfce4-terminal", TerminalPaste::clipboardKey}, {"Gnome-terminal", TerminalPaste::clipboardKey},
    {"Mate-terminal", TerminalPaste::clipboardKey},  {"Lxterminal", TerminalPaste::clipboardKey},
    {"Tilix", TerminalPaste::clipboardKey},          {"Terminator", TerminalPaste::clipboardKey},
    {"Sakura", TerminalPaste::clipboardKey},         {"Guake", TerminalPaste::clipboardKey},
    {"Roxterm", TerminalPaste::clipboardKey},        {"Terminology", TerminalPaste::clipboardKey},
    {"konsole", TerminalPaste::clipboardKey},        {"Alacritty", TerminalPaste::clipboardKey},
    {"kitty", TerminalPaste::clipboardKey},          {"qterminal", TerminalPaste::clipboardKey},
};

}  // namespace

TerminalPaste terminalPasteFor(const std::string& windowClass) {
  for (const auto& [name, paste] : kTerminals) {
    if (strcasecmp(name, windowClass.c_str()) == 0) return paste;
  }
  return TerminalPaste::none;
}

X11KeySink::~X11KeySink() { releaseSpare(); }

KeyCode X11KeySink::keyCodeFor(KeySym keysym) { return XKeysymToKeycode(x_.display(), keysym); }

KeyCode X11KeySink::keyCodeOrSpare(KeySym keysym) {
  if (spare_ != 0 && spareKeysym_ == keysym) {
    spareUsedMs_ = nowMs();
    return spare_;
  }
  KeyCode own = keyCodeFor(keysym);
  if (own != 0) return own;
  Display* d = x_.display();
  if (spare_ == 0) {
    int first = 0, last = 0, perCode = 0;
    XDisplayKeycodes(d, &first, &last);
    KeySym* map = XGetKeyboardMapping(d, KeyCode(first), last - first + 1, &perCode);
    if (!map) return 0;
    // From the top: the low codes are the ones keyboards have.
    for (int code = last; code >= first && spare_ == 0; --code) {
      const KeySym* syms = map + std::size_t(code - first) * std::size_t(perCode);
      if (std::all_of(syms, syms + perCode, [](KeySym k) { return k == NoSymbol; })) spare_ = KeyCode(code);
    }
    XFree(map);
    if (spare_ == 0) return 0;
  }
  KeySym syms[2] = {keysym, keysym};
  XChangeKeyboardMapping(d, spare_, 2, syms, 1);
  // Our own key lookups see the new map too.
  XSync(d, False);
  spareKeysym_ = keysym;
  spareUsedMs_ = nowMs();
  return spare_;
}

void X11KeySink::releaseSpare() {
  if (spare_ == 0) return;
  KeySym none[2] = {NoSymbol, NoSymbol};
  XChangeKeyboardMapping(x_.display(), spare_, 2, none, 1);
  XFlush(x_.display());
  spare_ = 0;
  spareKeysym_ = NoSymbol;
}

int X11KeySink::timeoutMs() {
  if (spare_ == 0) return -1;
  return static_cast<int>(std::max(0LL, spareUsedMs_ + kSpareHoldMs - nowMs()));
}

void X11KeySink::service() {
  if (spare_ != 0 && pressed_.empty() && nowMs() - spareUsedMs_ >= kSpareHoldMs) releaseSpare();
}

void X11KeySink::post(std::uint16_t keyCode, bool down, std::uint64_t flags) {
  if (!x_.hasXTest()) return;
  Display* d = x_.display();
  const VirtualKey* known = findVirtualKey(keyCode);
  if (!known) return;
  KeySym keysym = known->keysym;
  // Return after a paste that opened a window of the application (xfce4-
  // terminal's "unsafe paste" question) would answer it for the user: the
  // text would go in unconfirmed and no Return would reach the shell. It is
  // left out; the user answers, and presses Return.
  if (keysym == XK_Return && (down ? pasteboard_.pasteOpenedAWindow() : heldBack_)) {
    heldBack_ = down;
    return;
  }
  if (down && isPasteChord(*known, flags)) {
    // The paste key: a terminal takes Ctrl+V as a control character.
    switch (terminalPasteFor(x_.windowClass(x_.focusedWindow()))) {
      case TerminalPaste::none:
        break;
      case TerminalPaste::clipboardKey:
        flags |= kCGEventFlagMaskShift;
        break;
      case TerminalPaste::primaryKey:
        if (pasteboard_.offerPrimary()) {
          keysym = XK_Insert;
          flags = kCGEventFlagMaskShift;
        }
        break;
    }
  }
  // The key-up goes to the key that went down, whatever it was turned into.
  KeyCode key = !down && downKey_ != 0 ? downKey_ : keyCodeOrSpare(keysym);
  if (key == 0) return;  // no key code for it, none to spare either

  if (down) {
    downKey_ = key;
    std::vector<KeyCode> wanted;
    for (Modifier m : modifiersFor(flags)) wanted.push_back(keyCodeFor(keysymOf(m)));
    std::erase(wanted, KeyCode(0));

    // Release whatever modifier the user still holds (and we do not want).
    char keys[32];
    XQueryKeymap(d, keys);
    XModifierKeymap* map = XGetModifierMapping(d);
    released_.clear();
    for (int i = 0; map && i < 8 * map->max_keypermod; ++i) {
      KeyCode held = map->modifiermap[i];
      if (held == 0 || !(keys[held / 8] & (1 << (held % 8)))) continue;
      if (std::find(wanted.begin(), wanted.end(), held) != wanted.end()) continue;
      if (std::find(released_.begin(), released_.end(), held) != released_.end()) continue;
      XTestFakeKeyEvent(d, held, False, CurrentTime);
      released_.push_back(held);
    }
    if (map) XFreeModifiermap(map);
    pressed_.clear();
    for (KeyCode m : wanted) {
      if (keys[m / 8] & (1 << (m % 8))) continue;  // already down
      XTestFakeKeyEvent(d, m, True, CurrentTime);
      pressed_.push_back(m);
    }
    XTestFakeKeyEvent(d, key, True, CurrentTime);
  } else {
    XTestFakeKeyEvent(d, key, False, CurrentTime);
    for (auto it = pressed_.rbegin(); it != pressed_.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
    for (KeyCode held : released_) XTestFakeKeyEvent(d, held, True, CurrentTime);
    pressed_.clear();
    released_.clear();
    downKey_ = 0;
  }
  XFlush(d);
}

}  // namespace desktop
