#include "DataControlBackend.h"

#include <time.h>

#include "InputMethodRoute.h"
#include "backend/VirtualKeys.h"
#include "wayland/CompositorBackend.h"
#include "wayland/TerminalApps.h"

namespace desktop {
namespace {

constexpr std::uint32_t kEvdevInsert = 110;
constexpr long long kToolsFreshMs = 1000;

}  // namespace

DataControlPasteboard::DataControlPasteboard(DataControlSession& session) : w_(session) {
  w_.onSend = [this](const std::string& mime, int fd) { serveTransfer(mime, fd); };
  w_.onForeignSelection = [this](std::vector<std::string> mimes) { foreignSelection(std::move(mimes)); };
  // A copy made before the daemon started.
  std::vector<std::string> mimes;
  if (w_.foreignSelection(mimes)) foreignSelection(std::move(mimes));
}

bool DataControlPasteboard::readByClipboardTool(int fd) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  long long now = (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
  if (toolsAtMs_ < 0 || now - toolsAtMs_ >= kToolsFreshMs) {
    tools_ = clipboardToolProcesses();
    toolsAtMs_ = now;
  }
  return readByAny(tools_, fd);
}

bool DataControlPasteboard::publish(const std::vector<std::string>& mimes) {
  if (!w_.connected()) return false;
  w_.setSelection(mimes);
  return true;
}

DataControlKeySink::DataControlKeySink(DataControlSession& session) : w_(session) {
  std::string error;
  if (w_.fakeInput()) layout_ = SeatKeymap::open(error);
}

DataControlKeySink::~DataControlKeySink() = default;

void DataControlKeySink::post(std::uint16_t keyCode, bool down, std::uint64_t flags) {
  if (!w_.connected()) return;
  const VirtualKey* key = findVirtualKey(keyCode);
  if (!key) return;
  if (!down) {
    w_.key(key_, false);
    for (auto it = pressed_.rbegin(); it != pressed_.rend(); ++it) w_.key(*it, false);
    if (!pressed_.empty()) w_.modifiers(0);
    pressed_.clear();
    return;
  }
  for (std::uint32_t held : pressed_) w_.key(held, false);
  pressed_.clear();
  w_.keepKeymap();
  // What has the focus decides the paste key: brought up to date first.
  bool terminal = false;
  if (isPasteChord(*key, flags)) {
    w_.sync();
    terminal = pastesWithCtrlShiftV(w_.focusedAppId());
  }
  std::vector<Modifier> modifiers = chordModifiers(*key, flags, terminal);
  key_ = key->evdev;
  xkb_keymap* layout = layout_ ? layout_->refresh() : nullptr;
  if (layout) {
    KeyPlacement place = placeKeysym(layout, key->keysym, key->evdev);
    key_ = place.evdev;
    // No group has a V: Shift+Insert, which every layout has (terminals
    // take it for the primary selection: no paste, and no stray letter).
    if (!place.found && isPasteChord(*key, flags)) {
      modifiers = {Modifier::shift};
      key_ = kEvdevInsert;
    }
  }
  std::uint32_t mask = 0;
  for (Modifier m : modifiers) {
    // Through the user's layout, the modifier's own key (Control_L need not
    // be evdev 29 there); on our keymap, its "us" key.
    std::uint32_t code = layout ? placeKeysym(layout, keysymOf(m), evdevOf(m)).evdev : evdevOf(m);
    w_.key(code, true);
    pressed_.push_back(code);
    mask |= m == Modifier::control ? w_.controlMask() : m == Modifier::shift ? w_.shiftMask() : w_.altMask();
  }
  w_.modifiers(mask);
  w_.key(key_, true);
}


namespace {

class DataControlBackend final
    : public CompositorBackend<DataControlSession, DataControlPasteboard, DataControlKeySink> {
 public:
  explicit DataControlBackend(std::unique_ptr<DataControlSession> session)
      : CompositorBackend(std::move(session), &DataControlSession::connected), text_(this->session()) {}

  // Where the compositor offers an input method (not KWin).
  TextRoute* text() override {
    return session().inputMethod().state() == InputMethod::State::absent ? nullptr : &text_;
  }

  std::string name() override {
    return std::string(session().fakeInput() ? "KDE Plasma (KWin's fake input and data-control)"
                       : text()               ? "wlroots (virtual keyboard and data-control; input method for text)"
                                              : "wlroots (virtual keyboard and data-control)") +
           " on Wayland display " + session().displayName();
  }

  void armLoss(Lost lost) override {
    session().onLost = [lost] { lost("desktop-services: lost the Wayland display\n"); };
  }

 private:
  // After the base's parts, before the session goes.
  InputMethodRoute text_;
};

}  // namespace

std::unique_ptr<Backend> openDataControl(std::string& error) {
  std::unique_ptr<DataControlSession> session = DataControlSession::open(error);
  if (!session) return nullptr;
  return std::make_unique<DataControlBackend>(std::move(session));
}

}  // namespace desktop
