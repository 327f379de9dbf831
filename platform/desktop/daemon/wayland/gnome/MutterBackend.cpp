#include "MutterBackend.h"

#include <unistd.h>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstdlib>

#include "backend/VirtualKeys.h"
#include "wayland/CompositorBackend.h"
#include "wayland/TerminalApps.h"

namespace desktop {
namespace {

constexpr char kEmptyMime[] = "application/x-orvane-empty";

}  // namespace

MutterPasteboard::MutterPasteboard(MutterSession& session) : m_(session) {
  m_.onTransfer = [this](const std::string& mime, std::uint32_t serial) {
    int fd = m_.selectionWrite(serial);
    if (fd < 0) {
      m_.selectionWriteDone(serial, false);
      return;
    }
    serveTransfer(mime, fd, [this, serial](bool ok) { m_.selectionWriteDone(serial, ok); });
  };
  m_.onOwnerChanged = [this](bool sessionIsOwner, std::vector<std::string> mimes) {
    // Our own taking of the selection was counted by the write that did it.
    if (sessionIsOwner) return;
    std::erase(mimes, std::string(kEmptyMime));
    foreignSelection(std::move(mimes));
  };
  // The owner mutter reported when our clipboard was enabled, with the types
  // it offers; none in a fresh session, which is an empty selection.
  std::vector<std::string> mimes;
  if (m_.foreignOwner(mimes)) m_.onOwnerChanged(false, std::move(mimes));
}

bool MutterPasteboard::publish(const std::vector<std::string>& mimes) {
  // mutter refuses a selection without types, and unsetting ours would let
  // its clipboard manager put back the text it saved from us. An empty
  // pasteboard is a selection of one type no application pastes, whose
  // transfers we refuse.
  if (mimes.empty()) return m_.setSelection({kEmptyMime});
  return m_.setSelection(mimes);
}

MutterKeySink::MutterKeySink(MutterSession& session) : m_(session) {
  std::string error;
  keymap_ = SeatKeymap::open(error);
}

MutterKeySink::~MutterKeySink() = default;

void MutterKeySink::press(const Held& key, bool down) {
  if (key.byKeysym) {
    m_.notifyKeysym(key.code, down);
  } else {
    m_.notifyKeycode(key.code, down);
  }
}

void MutterKeySink::post(std::uint16_t keyCode, bool down, std::uint64_t flags) {
  if (!m_.running()) return;
  const VirtualKey* key = findVirtualKey(keyCode);
  if (!key) return;
  if (!down) {
    press(key_, false);
    for (auto it = pressed_.rbegin(); it != pressed_.rend(); ++it) press(*it, false);
    pressed_.clear();
    return;
  }
  for (const Held& held : pressed_) press(held, false);
  pressed_.clear();
  // The focus decides the paste key: events up to now handled first.
  bool terminal = false;
  if (isPasteChord(*key, flags)) {
    m_.sync();
    terminal = m_.terminalFocused();
  }
  xkb_keymap* layout = keymap_ ? keymap_->refresh() : nullptr;
  KeyPlacement place = placeKeysym(layout, key->keysym, key->evdev);
  if (keymap_ && !place.found && isPasteChord(*key, flags)) {
    // No group has a V (a Russian layout alone): Ctrl with the key in V's
    // place gives no paste, but Shift+Insert does, and every layout has it.
    // Terminals take it for the primary selection, which this route cannot
    // set: they get no paste (and no stray letter, as Ctrl+Shift would give).
    pressed_.push_back(Held{keysymOf(Modifier::shift), true});
    press(pressed_.back(), true);
    key_ = Held{XKB_KEY_Insert, true};
    press(key_, true);
    return;
  }
  bool byKeysym = !keymap_ || place.inEveryGroup;
  for (Modifier m : chordModifiers(*key, flags, terminal)) {
    // By key code, the modifier's own key in the layout (Control_L need not
    // be evdev 29 there).
    pressed_.push_back(byKeysym ? Held{keysymOf(m), true}
                                : Held{placeKeysym(layout, keysymOf(m), evdevOf(m)).evdev, false});
    press(pressed_.back(), true);
  }
  key_ = byKeysym ? Held{key->keysym, true} : Held{place.evdev, false};
  press(key_, true);
}


namespace {

class GnomeBackend final : public CompositorBackend<MutterSession, MutterPasteboard, MutterKeySink> {
 public:
  explicit GnomeBackend(std::unique_ptr<MutterSession> session)
      : CompositorBackend(std::move(session), &MutterSession::running) {}

  std::string name() override {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return std::string("GNOME (mutter's remote-desktop session) on Wayland display ") +
           (display && *display ? display : "wayland-0");
  }

  void armLoss(Lost lost) override {
    session().onClosed = [lost] { lost("desktop-services: mutter closed the remote-desktop session\n"); };
  }
};

}  // namespace

std::unique_ptr<Backend> openGnome(std::string& error) {
  std::unique_ptr<MutterSession> session = MutterSession::open(error);
  if (!session) return nullptr;
  return std::make_unique<GnomeBackend>(std::move(session));
}

}  // namespace desktop
