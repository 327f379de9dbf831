#pragma once
// The daemon's remote-desktop session with GNOME's compositor (mutter), on
// the session bus: keysym events and the clipboard selection, for the GNOME
// pasteboard and key sink. No dialog or grant: mutter serves the programs of
// its own session.
//
// Single-threaded, on the daemon's loop thread. GDBus reads the bus on a
// thread of its own and hands signals to a main context of ours; the loop
// watches fd() and calls pump(), which runs them. Calls whose answer we need
// (SetSelection, SelectionRead, SelectionWrite) wait for mutter, bounded by
// kCallTimeoutMs; key events and "done" notes go out without waiting.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AccessibleFocus.h"

namespace desktop {

class MutterSession {
 public:
  // Connects to the session bus, makes and starts a session and enables its
  // clipboard. Null, with error set, when mutter does not answer or refuses.
  static std::unique_ptr<MutterSession> open(std::string& error);
  ~MutterSession();
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  int fd() const { return wakeFd_; }
  // Runs every signal and answer that has arrived.
  void pump();
  // A round trip to mutter, then pump(): everything it reported before now
  // has been handled.
  void sync();
  // False once mutter closed the session (it went away or stopped it).
  bool running() const { return running_; }

  void notifyKeysym(std::uint32_t keysym, bool pressed);
  // An evdev key code, read through the layout and group in effect.
  void notifyKeycode(std::uint32_t evdev, bool pressed);
  // Whether a terminal has the keyboard focus, as the accessibility bus
  // reports it (false when the session has none; see AccessibleFocus).
  bool terminalFocused() { return focus_ && focus_->terminalFocused(); }

  // Owns the selection offering these types; false when refused.
  bool setSelection(const std::vector<std::string>& mimes);
  // A descriptor that another program's selection data arrives on; -1 when refused.
  int selectionRead(const std::string& mime);
  // For a transfer mutter asked us for: the descriptor to write the data
  // into (-1 when refused), and the note that it is written.
  int selectionWrite(std::uint32_t serial);
  void selectionWriteDone(std::uint32_t serial, bool success);

  // Signals. transfer: a reader wants our selection as mime. ownerChanged:
  // the selection's owner changed; sessionIsOwner when it is us; mimes are
  // what the owner offers (none: empty). closed: the session ended.
  std::function<void(const std::string& mime, std::uint32_t serial)> onTransfer;
  std::function<void(bool sessionIsOwner, std::vector<std::string> mimes)> onOwnerChanged;
  std::function<void()> onClosed;

  // What the last owner change said: another program owns the selection,
  // offering these types. mutter reports an owner that was there before us
  // right after EnableClipboard, before anybody could listen: this keeps it
  // for the pasteboard. False in a fresh session (nobody has copied).
  bool foreignOwner(std::vector<std::string>& mimes) const {
    mimes = foreignMimes_;
    return foreignOwner_;
  }

 private:
  MutterSession() = default;
  GVariant* call(const char* method, GVariant* args, const GVariantType* reply, GUnixFDList** fdsOut = nullptr);
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                       GVariant* parameters, gpointer self);

  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::string sessionPath_;
  guint subscription_ = 0;
  guint ownerWatch_ = 0;
  int wakeFd_ = -1;
  std::unique_ptr<AccessibleFocus> focus_;
  bool running_ = false;
  bool foreignOwner_ = false;
  std::vector<std::string> foreignMimes_;
};

}  // namespace desktop
