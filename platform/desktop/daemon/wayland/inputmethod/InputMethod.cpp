#include "InputMethod.h"

#include <wayland-client.h>

#include <cstring>

#include "input-method-unstable-v2-client.h"

namespace desktop {
namespace {

// How much of the committed text's last line the surrounding text must
// show: enough to tell our commit from what was there, little enough that
// the text input's own window around the cursor holds it.
constexpr std::size_t kTailBytes = 48;

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The end of the text's last line, at most kTailBytes, from a character
// boundary.
std::string_view lastLineTail(std::string_view text) {
  std::size_t newline = text.rfind('\n');
  std::string_view line = newline == std::string_view::npos ? text : text.substr(newline + 1);
  std::size_t start = line.size() > kTailBytes ? line.size() - kTailBytes : 0;
  while (start < line.size() && isContinuation(line[start])) ++start;
  return line.substr(start);
}

}  // namespace

std::vector<std::string_view> commitPieces(std::string_view text, std::size_t maxBytes) {
  std::vector<std::string_view> pieces;
  // A character is at most 4 bytes: a smaller cap could not hold one.
  if (maxBytes < 4) maxBytes = 4;
  while (!text.empty()) {
    std::size_t cut = text.size() <= maxBytes ? text.size() : maxBytes;
    while (cut < text.size() && cut > 0 && isContinuation(text[cut])) --cut;
    pieces.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return pieces;
}

bool InputMethod::offer(wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  if (std::strcmp(interface, zwp_input_method_manager_v2_interface.name) != 0 || manager_) return false;
  manager_ = static_cast<zwp_input_method_manager_v2*>(
      wl_registry_bind(registry, name, &zwp_input_method_manager_v2_interface, 1));
  return true;
}

void InputMethod::start(wl_display* display, wl_seat* seat) {
  static const zwp_input_method_v2_listener listener = {
      &InputMethod::onActivate, &InputMethod::onDeactivate, &InputMethod::onSurroundingText,
      &InputMethod::onTextChangeCause, &InputMethod::onContentType, &InputMethod::onDone,
      &InputMethod::onUnavailable};
  if (!manager_ || !seat) return;
  display_ = display;
  if (method_) zwp_input_method_v2_destroy(method_);
  if (sync_) wl_callback_destroy(sync_);
  sync_ = nullptr;
  pending_ = current_ = TextInputState{};
  doneCount_ = 0;
  commit_ = Commit::none;
  method_ = zwp_input_method_manager_v2_get_input_method(manager_, seat);
  zwp_input_method_v2_add_listener(method_, &listener, this);
  state_ = State::asking;
  // The compositor says "unavailable" at once when the seat has another
  // input method, and nothing when it is ours: asked and answered means ours.
  static const wl_callback_listener askedListener = {&InputMethod::onAsked};
  if (asked_) wl_callback_destroy(asked_);
  asked_ = wl_display_sync(display_);
  wl_callback_add_listener(asked_, &askedListener, this);
  wl_display_flush(display_);
}

void InputMethod::onAsked(void* data, wl_callback* callback, std::uint32_t) {
  auto* im = static_cast<InputMethod*>(data);
  wl_callback_destroy(callback);
  if (callback != im->asked_) return;
  im->asked_ = nullptr;
  if (im->state_ == State::asking) im->state_ = State::inactive;
}

void InputMethod::release() {
  if (sync_) wl_callback_destroy(sync_);
  if (asked_) wl_callback_destroy(asked_);
  sync_ = asked_ = nullptr;
  if (method_) zwp_input_method_v2_destroy(method_);
  method_ = nullptr;
  if (manager_) zwp_input_method_manager_v2_destroy(manager_);
  manager_ = nullptr;
  state_ = State::absent;
}

void InputMethod::onActivate(void* data, zwp_input_method_v2*) {
  auto* im = static_cast<InputMethod*>(data);
  // Activation starts the text input's state afresh.
  im->pending_ = TextInputState{};
  im->pending_.active = true;
}

void InputMethod::onDeactivate(void* data, zwp_input_method_v2*) {
  auto* im = static_cast<InputMethod*>(data);
  im->pending_ = TextInputState{};
}

void InputMethod::onSurroundingText(void* data, zwp_input_method_v2*, const char* text, std::uint32_t cursor,
                                    std::uint32_t) {
  auto* im = static_cast<InputMethod*>(data);
  im->pending_.hasSurrounding = true;
  im->pending_.surrounding = text ? text : "";
  im->pending_.cursor = cursor;
}

void InputMethod::onDone(void* data, zwp_input_method_v2*) {
  auto* im = static_cast<InputMethod*>(data);
  ++im->doneCount_;
  bool wasActive = im->current_.active;
  im->current_ = im->pending_;
  // The surrounding text is sent with every state; the active flag lasts
  // until the next activate or deactivate.
  im->pending_ = TextInputState{};
  im->pending_.active = im->current_.active;
  im->state_ = im->current_.active ? State::active : State::inactive;
  if (im->commit_ == Commit::sent && !im->synced_ && wasActive && !im->current_.active) im->commit_ = Commit::lost;
  im->settle();
}

void InputMethod::onUnavailable(void* data, zwp_input_method_v2*) {
  auto* im = static_cast<InputMethod*>(data);
  im->state_ = State::unavailable;
  im->current_ = im->pending_ = TextInputState{};
  if (im->commit_ == Commit::sent) im->commit_ = Commit::lost;
}

void InputMethod::onSynced(void* data, wl_callback* callback, std::uint32_t) {
  auto* im = static_cast<InputMethod*>(data);
  wl_callback_destroy(callback);
  if (callback != im->sync_) return;
  im->sync_ = nullptr;
  im->synced_ = true;
  im->doneAtSync_ = im->doneCount_;
  im->settle();
}

bool InputMethod::surroundingShowsCommit() const {
  if (!current_.hasSurrounding || current_.cursor > current_.surrounding.size()) return false;
  std::string_view before = std::string_view(current_.surrounding).substr(0, current_.cursor);
  return before.size() >= expectedTail_.size() && before.substr(before.size() - expectedTail_.size()) == expectedTail_;
}

void InputMethod::settle() {
  if (commit_ != Commit::sent || !synced_) return;
  // The compositor has handed the commit on. A text input that sends its
  // surrounding text answers the commit with its new text: wait for that
  // answer, which comes after the compositor answered our sync (what it
  // showed before may show the same words: a dictation said twice).
  if (!sendsSurroundingAtCommit_ || (doneCount_ > doneAtSync_ && surroundingShowsCommit())) commit_ = Commit::taken;
}

bool InputMethod::commitText(std::string_view text) {
  if (state_ != State::active || !method_ || text.find('\0') != std::string_view::npos) return false;
  for (std::string_view piece : commitPieces(text)) {
    zwp_input_method_v2_commit_string(method_, std::string(piece).c_str());
    zwp_input_method_v2_commit(method_, doneCount_);
  }
  expectedTail_ = std::string(lastLineTail(text));
  sendsSurroundingAtCommit_ = current_.hasSurrounding;
  static const wl_callback_listener syncListener = {&InputMethod::onSynced};
  if (sync_) wl_callback_destroy(sync_);
  sync_ = wl_display_sync(display_);
  wl_callback_add_listener(sync_, &syncListener, this);
  synced_ = false;
  commit_ = Commit::sent;
  wl_display_flush(display_);
  return true;
}

}  // namespace desktop
