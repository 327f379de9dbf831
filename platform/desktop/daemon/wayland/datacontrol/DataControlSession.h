#pragma once
// The daemon's connection to a compositor that offers data-control
// (zwlr_data_control_manager_v1) for the seat's clipboard selection, and a
// key route: a virtual keyboard (zwp_virtual_keyboard_v1) with a complete
// "us" keymap of our own on wlroots (sway and the like), which offers both to
// the programs of the session without a grant; else, on KDE Plasma, KWin's
// fake input (see KwinFakeInput).
//
// Single-threaded, on the daemon's loop thread: the loop watches fd() and
// calls pump(); sync() is a round trip to the compositor.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ForeignToplevels.h"
#include "wayland/inputmethod/InputMethod.h"
#if ORVANE_DESKTOP_KDE
#include "wayland/kde/KwinFakeInput.h"
#include "wayland/kde/PlasmaWindows.h"
#endif

struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_source_v1;
struct zwlr_data_control_offer_v1;

namespace desktop {

class DataControlSession {
 public:
  // Connects to the display of WAYLAND_DISPLAY and sets up the keyboard and
  // the data device. Null, with error set, when no display answers or the
  // compositor lacks one of the two protocols.
  static std::unique_ptr<DataControlSession> open(std::string& error);
  ~DataControlSession();
  DataControlSession(const DataControlSession&) = delete;
  DataControlSession& operator=(const DataControlSession&) = delete;

  int fd() const;
  std::string displayName() const { return displayName_; }
  bool connected() const { return !lost_; }
  // Keys go through KWin's fake input (KWin's layout, KWin's modifier
  // state) rather than our virtual keyboard.
  bool fakeInput() const { return keyboard_ == nullptr; }
  // Handles whatever the compositor sent; sends what we queued.
  void pump();
  void sync();

  // A key of our keymap (evdev code) and the modifier state that goes with
  // it (only the virtual keyboard needs the state told).
  void key(std::uint32_t evdev, bool pressed);
  void modifiers(std::uint32_t depressed);
  // Hands our keymap to the compositor again: sway applies the user's layout
  // choice (swaymsg input * xkb_layout ...) to every keyboard, ours too, and
  // says nothing to us; before a press our keys are ours again.
  void keepKeymap();
  // The app_id of what has the keyboard focus, as the compositor last said
  // (empty when it does not say).
  std::string focusedAppId() const;
  std::uint32_t controlMask() const { return controlMask_; }
  std::uint32_t shiftMask() const { return shiftMask_; }
  std::uint32_t altMask() const { return altMask_; }

  // The seat's input method, asked for when the session opens (absent when
  // the compositor offers none); askForInputMethod asks again.
  InputMethod& inputMethod() { return inputMethod_; }
  void askForInputMethod();

  // Owns the selection offering these types (none: a selection of ours that
  // offers nothing).
  void setSelection(const std::vector<std::string>& mimes);
  // A descriptor the current owner writes `mime` into; -1 when there is none.
  int receive(const std::string& mime);

  // send: a reader wants our selection as mime through fd (the handler owns
  // it). foreignSelection: another program set the selection (mimes it
  // offers; none: empty). onLost: the compositor went away.
  std::function<void(const std::string& mime, int fd)> onSend;
  std::function<void(std::vector<std::string> mimes)> onForeignSelection;
  std::function<void()> onLost;

  // The selection another program holds now, with the types it offers: the
  // compositor sends it as soon as the data device is made (a copy from
  // before we came), before anybody could listen. False when the selection
  // is empty or ours.
  bool foreignSelection(std::vector<std::string>& mimes) const;

 private:
  struct Offer {
    zwlr_data_control_offer_v1* offer;
    std::vector<std::string> mimes;
  };
  DataControlSession() = default;
  bool uploadKeymap(std::string& error);
  bool sendKeymap();
  void checkLost();

  static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version);
  static void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
  static void onDataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer);
  static void onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer);
  static void onFinished(void* data, zwlr_data_control_device_v1*);
  static void onPrimarySelection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer);
  static void onOfferMime(void* data, zwlr_data_control_offer_v1* offer, const char* mime);
  static void onSourceSend(void* data, zwlr_data_control_source_v1* source, const char* mime, std::int32_t fd);
  static void onSourceCancelled(void* data, zwlr_data_control_source_v1* source);

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboardManager_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  zwlr_data_control_manager_v1* dataManager_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  ForeignToplevels toplevels_;
#if ORVANE_DESKTOP_KDE
  KwinFakeInput fakeInput_;
  PlasmaWindows plasmaWindows_;
#endif
  InputMethod inputMethod_;
  std::string displayName_;
  std::string keymapText_;
  std::uint32_t controlMask_ = 0, shiftMask_ = 0, altMask_ = 0;
  bool lost_ = false;

  // Offers being introduced and the current selection's (null: none, or ours).
  std::vector<Offer> offers_;
  zwlr_data_control_offer_v1* selection_ = nullptr;
  // Our current source; null once cancelled (another program took the
  // selection) or before we set one.
  zwlr_data_control_source_v1* source_ = nullptr;
};

}  // namespace desktop
