/*
 * Connects to the Wayland display, binds the globals and turns the compositor's events into the
 * callbacks and state the pasteboard and key sink use. Setup takes two round trips: the first
 * collects the globals, the second brings the selection that already exists and shows whether the
 * requests were refused. After that, events arrive through pump() or sync(), and the static
 * listeners run inside those calls. offers_, selection_ and source_ together tell whose selection
 * it is: a non-null source_ means ours. Once lost_ is set, pump() and sync() do nothing.
 */
#include "DataControlSession.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace desktop {
namespace {

// Monotonic milliseconds for key events, cut to the protocol's 32 bits: 2 s and 500000000 ns give
// 2500. The value wraps after about 49.7 days, so only differences mean anything.
std::uint32_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint32_t(std::uint64_t(ts.tv_sec) * 1000 + std::uint64_t(ts.tv_nsec) / 1000000);
}

}  // namespace

void DataControlSession::onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                          std::uint32_t version) {
  auto* s = static_cast<DataControlSession*>(data);
  std::string which = interface;
#if ORVANE_DESKTOP_KDE
  // Each helper gets the global first and returns true when it has taken it, which ends the
  // search.
  if (s->fakeInput_.offer(registry, name, interface, version)) return;
  if (s->plasmaWindows_.offer(registry, name, interface, version)) return;
#endif
  if (s->toplevels_.offer(registry, name, interface, version)) return;
  if (s->inputMethod_.offer(registry, name, interface, version)) return;
  // Only the first seat announced is bound; the keyboard, the data device and the input method all
  // belong to it.
  if (which == wl_seat_interface.name && !s->seat_) {
    s->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (which == zwp_virtual_keyboard_manager_v1_interface.name) {
    s->keyboardManager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (which == zwlr_data_control_manager_v1_interface.name) {
    // Version 1: the regular selection is all we use.
    s->dataManager_ = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
  }
  (void)version;
}

// The first of three steps: the offer is recorded here with no types, onOfferMime fills them in,
// then onSelection or onPrimarySelection says what the offer is for. The listener is static
// because libwayland keeps the pointer, not a copy.
void DataControlSession::onDataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  static const zwlr_data_control_offer_v1_listener listener = {&DataControlSession::onOfferMime};
  auto* s = static_cast<DataControlSession*>(data);
  s->offers_.push_back(Offer{offer, {}});
  zwlr_data_control_offer_v1_add_listener(offer, &listener, s);
}

void DataControlSession::onOfferMime(void* data, zwlr_data_control_offer_v1* offer, const char* mime) {
  auto* s = static_cast<DataControlSession*>(data);
  for (Offer& o : s->offers_) {
    if (o.offer == offer) o.mimes.push_back(mime);
  }
}

// A null offer means the selection is empty, and the handler then gets an empty list. The previous
// offer is destroyed and dropped from offers_ before selection_ changes, since the erase compares
// against the old pointer.
void DataControlSession::onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  auto* s = static_cast<DataControlSession*>(data);
  if (s->selection_ && s->selection_ != offer) {
    zwlr_data_control_offer_v1_destroy(s->selection_);
    std::erase_if(s->offers_, [&](const Offer& o) { return o.offer == s->selection_; });
  }
  s->selection_ = offer;
  std::vector<std::string> mimes;
  for (const Offer& o : s->offers_) {
    if (o.offer == offer) mimes = o.mimes;
  }
  // Our source, not cancelled: the selection is still ours (the compositor
  // cancels the source it replaces before it announces the new selection).
  if (s->source_) return;
  // No handler is set while open() runs, so a selection announced then is only stored;
  // foreignSelection() hands it out later.
  if (s->onForeignSelection) s->onForeignSelection(std::move(mimes));
}

// The primary selection is not used, but the compositor still creates an offer for it, which has
// to be destroyed here or it would stay in offers_ until the session ends.
void DataControlSession::onPrimarySelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  auto* s = static_cast<DataControlSession*>(data);
  if (!offer) return;
  zwlr_data_control_offer_v1_destroy(offer);
  std::erase_if(s->offers_, [&](const Offer& o) { return o.offer == offer; });
}

void DataControlSession::onFinished(void* data, zwlr_data_control_device_v1*) {
  auto* s = static_cast<DataControlSession*>(data);
  s->lost_ = true;
  if (s->onLost) s->onLost();
}

void DataControlSession::onSourceSend(void* data, zwlr_data_control_source_v1* source, const char* mime, std::int32_t fd) {
  auto* s = static_cast<DataControlSession*>(data);
  // A request for a source we have already replaced gets no data. Closing fd gives the reader an
  // end of file instead of leaving it waiting; otherwise the handler takes fd over.
  if (source != s->source_ || !s->onSend) {
    close(fd);
    return;
  }
  s->onSend(mime, fd);
}

void DataControlSession::onSourceCancelled(void* data, zwlr_data_control_source_v1* source) {
  auto* s = static_cast<DataControlSession*>(data);
  // When we replace our own source, source_ already points to the new one as this event arrives,
  // so it must stay. It becomes null only when the current source is cancelled.
  if (source == s->source_) s->source_ = nullptr;
  zwlr_data_control_source_v1_destroy(source);
}

std::unique_ptr<DataControlSession> DataControlSession::open(std::string& error) {
  std::unique_ptr<DataControlSession> s(new DataControlSession());
  const char* name = std::getenv("WAYLAND_DISPLAY");
  s->displayName_ = name && *name ? name : "wayland-0";
  // Null makes libwayland pick the display itself, by WAYLAND_DISPLAY or else "wayland-0";
  // displayName_ repeats that choice for messages.
  s->display_ = wl_display_connect(nullptr);
  if (!s->display_) {
    error = "no Wayland display answers at " + s->displayName_;
    return nullptr;
  }
  static const wl_registry_listener registryListener = {&DataControlSession::onGlobal, &DataControlSession::onGlobalRemove};
  s->registry_ = wl_display_get_registry(s->display_);
  wl_registry_add_listener(s->registry_, &registryListener, s.get());
  // The globals are announced during this round trip; before it the members tested below are all
  // still null.
  wl_display_roundtrip(s->display_);
  bool fakeInput = false;
#if ORVANE_DESKTOP_KDE
  fakeInput = s->fakeInput_.bound();
#endif
  if (!s->seat_ || (!s->keyboardManager_ && !fakeInput) || !s->dataManager_) {
    error = std::string("the compositor offers no ") +
            (!s->seat_ ? "seat"
             : !s->dataManager_ ? "data-control (zwlr_data_control_manager_v1)"
                                : "virtual keyboard (zwp_virtual_keyboard_manager_v1) nor KWin's fake input "
                                  "(org_kde_kwin_fake_input, which KWin offers only to a program its desktop "
                                  "file names)");
    return nullptr;
  }
  if (s->keyboardManager_) {
    s->keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(s->keyboardManager_, s->seat_);
    // The keymap must go out before any key: the protocol treats a key event without one as an
    // error.
    if (!s->uploadKeymap(error)) return nullptr;
  }

  static const zwlr_data_control_device_v1_listener deviceListener = {
      &DataControlSession::onDataOffer, &DataControlSession::onSelection, &DataControlSession::onFinished, &DataControlSession::onPrimarySelection};
  s->device_ = zwlr_data_control_manager_v1_get_data_device(s->dataManager_, s->seat_);
  zwlr_data_control_device_v1_add_listener(s->device_, &deviceListener, s.get());
  // Also delivers the first selection event, so foreignSelection() can answer as soon as open()
  // returns.
  if (wl_display_roundtrip(s->display_) < 0) {
    error = "the compositor refused the virtual keyboard or the data device";
    return nullptr;
  }
  // Only beside our own virtual keyboard: on KWin the Return after a commit
  // would need fake input, and KWin offers no input method anyway.
  if (s->keyboard_) s->askForInputMethod();
  return s;
}

bool DataControlSession::uploadKeymap(std::string& error) {
  // A whole keymap of our own: the keys we press are in it whatever layout
  // the user has, and the modifiers have the masks we send.
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  xkb_keymap* keymap = context ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
  char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
  if (keymap) {
    // A mask is one bit at the modifier's index: Shift at 0 gives 1, Control at 2 gives 4, Alt
    // (Mod1) at 3 gives 8. The indices are read before the keymap is released.
    controlMask_ = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
    shiftMask_ = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    altMask_ = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_ALT);
    xkb_keymap_unref(keymap);
  }
  if (context) xkb_context_unref(context);
  if (!text) {
    error = "xkbcommon cannot make the \"us\" keymap";
    return false;
  }
  keymapText_ = text;
  std::free(text);
  if (!sendKeymap()) {
    error = "cannot hand the keymap over";
    return false;
  }
  return true;
}

DataControlSession::~DataControlSession() {
  // open() drops the session when no display answers, and then there is nothing to release.
  // Otherwise the protocol objects go before the connection they live on.
  if (!display_) return;
  inputMethod_.release();
  // Covers selection_ too, which is one of offers_ and must not be destroyed a second time.
  for (const Offer& o : offers_) zwlr_data_control_offer_v1_destroy(o.offer);
  if (source_) zwlr_data_control_source_v1_destroy(source_);
  if (device_) zwlr_data_control_device_v1_destroy(device_);
  if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
  toplevels_.release();
#if ORVANE_DESKTOP_KDE
  fakeInput_.release();
  plasmaWindows_.release();
#endif
  wl_display_flush(display_);
  wl_display_disconnect(display_);
}

// True with an empty list is possible: another program holds the selection but offers no types.
bool DataControlSession::foreignSelection(std::vector<std::string>& mimes) const {
  mimes.clear();
  if (!selection_ || source_) return false;
  for (const Offer& o : offers_) {
    if (o.offer == selection_) mimes = o.mimes;
  }
  return true;
}

void DataControlSession::askForInputMethod() {
  if (!lost_) inputMethod_.start(display_, seat_);
}

std::string DataControlSession::focusedAppId() const {
#if ORVANE_DESKTOP_KDE
  if (plasmaWindows_.bound()) return plasmaWindows_.activeAppId();
#endif
  return toplevels_.activeAppId();
}

bool DataControlSession::sendKeymap() {
  // The terminating NUL is part of the keymap format, so a text of 100 characters is sent as 101
  // bytes.
  std::size_t size = keymapText_.size() + 1;
  int fd = memfd_create("orvane-keymap", MFD_CLOEXEC);
  bool ok = fd >= 0 && write(fd, keymapText_.c_str(), size) == ssize_t(size);
  if (ok) {
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, std::uint32_t(size));
    wl_display_flush(display_);
  }
  // Our copy can go at once: libwayland duplicates a descriptor when the request is queued.
  if (fd >= 0) close(fd);
  return ok;
}

void DataControlSession::keepKeymap() {
  if (keyboard_ && !lost_) sendKeymap();
}

int DataControlSession::fd() const { return wl_display_get_fd(display_); }

// Catches errors that only libwayland has recorded, such as a protocol error. Testing lost_ first
// keeps onLost from being called again for a loss already reported.
void DataControlSession::checkLost() {
  if (!lost_ && wl_display_get_error(display_) != 0) {
    lost_ = true;
    if (onLost) onLost();
  }
}

// Never blocks waiting for events: poll has a zero timeout. wl_display_prepare_read succeeds only
// with an empty queue, hence the dispatch loop before it, and each success must be followed by
// exactly one read or cancel. Reading only queues the events; the dispatch at the end runs the
// listeners.
void DataControlSession::pump() {
  if (lost_) return;
  while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
  wl_display_flush(display_);
  pollfd p{fd(), POLLIN, 0};
  if (poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
    if (wl_display_read_events(display_) < 0 || (p.revents & (POLLHUP | POLLERR))) {
      lost_ = true;
      if (onLost) onLost();
      return;
    }
  } else {
    wl_display_cancel_read(display_);
  }
  wl_display_dispatch_pending(display_);
  checkLost();
}

// Blocks until the compositor has answered, and runs listeners meanwhile, so onSend and
// onForeignSelection can be called before this returns.
void DataControlSession::sync() {
  if (lost_) return;
  wl_display_roundtrip(display_);
  checkLost();
}

void DataControlSession::key(std::uint32_t evdev, bool pressed) {
  if (keyboard_) {
    zwp_virtual_keyboard_v1_key(keyboard_, nowMs(), evdev,
                                pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  }
#if ORVANE_DESKTOP_KDE
  if (!keyboard_) fakeInput_.key(evdev, pressed);
#endif
  wl_display_flush(display_);
}

// The zeros are the latched and locked modifiers and the layout group, so the state is exactly the
// mask given, and 0 clears it. Fake input needs no such call.
void DataControlSession::modifiers(std::uint32_t depressed) {
  if (!keyboard_) return;
  zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed, 0, 0, 0);
  wl_display_flush(display_);
}

void DataControlSession::setSelection(const std::vector<std::string>& mimes) {
  static const zwlr_data_control_source_v1_listener sourceListener = {&DataControlSession::onSourceSend,
                                                                      &DataControlSession::onSourceCancelled};
  // An empty pasteboard is a source of ours offering nothing, so that the
  // selection stays ours and a change by anybody else shows.
  zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(dataManager_);
  zwlr_data_control_source_v1_add_listener(source, &sourceListener, this);
  // The types have to be offered before set_selection; the protocol forbids adding any afterwards.
  for (const std::string& m : mimes) zwlr_data_control_source_v1_offer(source, m.c_str());
  // The one we replace hears "cancelled" and is destroyed then.
  source_ = source;
  zwlr_data_control_device_v1_set_selection(device_, source);
  wl_display_flush(display_);
}

// The caller owns the returned read end and must close it.
int DataControlSession::receive(const std::string& mime) {
  if (!selection_) return -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  zwlr_data_control_offer_v1_receive(selection_, mime.c_str(), fds[1]);
  wl_display_flush(display_);
  // While our write end stayed open, the reader would never see the end of the data, even after
  // the owner had closed its own.
  close(fds[1]);
  return fds[0];
}

}  // namespace desktop
