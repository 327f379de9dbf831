#pragma once
// The daemon's one connection to the X server, shared by the X11 pasteboard,
// key sink and trust policy. It owns a small unmapped window that holds the
// CLIPBOARD selection when the daemon has written it and receives the
// conversions the daemon asks for.
//
// Single-threaded, on the daemon's loop thread: the loop calls pump() before
// every wait and whenever fd() is readable; a call that must wait for the X
// server (a conversion, a time stamp) runs its own bounded wait and handles
// every other event that arrives meanwhile, so the selection stays served.
#include <X11/Xlib.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

namespace desktop {

class X11Session {
 public:
  // Opens the display (null: $DISPLAY). Null, with error set, when no display
  // answers.
  static std::unique_ptr<X11Session> open(const char* displayName, std::string& error);
  ~X11Session();
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;

  Display* display() const { return display_; }
  Window window() const { return window_; }
  int fd() const { return ConnectionNumber(display_); }
  std::string displayName() const { return DisplayString(display_); }
  bool hasXTest() const { return hasXTest_; }
  int xfixesEventBase() const { return xfixesEventBase_; }

  // The client that made a resource (a window): its ID's client bits.
  XID clientOf(XID resource) const;
  // The process of the client that made a resource, as the server knows it
  // (X-Resource 1.2); 0 when it cannot tell (no extension, a client on
  // another machine, a resource gone).
  pid_t processOf(XID resource);
  // The application window that key events go to: the focus window, or the
  // top-level window under the pointer when the focus follows it
  // (PointerRoot); when that is a window manager's frame rather than (a
  // window inside) an application's own, the client window it holds, the
  // one with WM_STATE. None for nobody.
  Window focusedWindow();
  // The class (WM_CLASS) of the window or its nearest ancestor that has one;
  // empty when none does.
  std::string windowClass(Window window);

  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }
  std::string atomName(Atom atom) const;

  // Every event is handed to this, whoever is waiting.
  void setHandler(std::function<void(XEvent&)> handler) { handler_ = std::move(handler); }

  // Handles every event already received.
  void pump();
  // Flushes requests and handles every event the server sent until now.
  void sync();
  // Handles events until one for which `wanted` is true arrives (it is handled
  // too, and copied to out) or timeoutMs passes without any; false then.
  bool waitFor(const std::function<bool(const XEvent&)>& wanted, int timeoutMs, XEvent& out);
  // The server's current time, from a property change on our window.
  Time serverTime();

 private:
  X11Session() = default;
  bool hasWmState(Window window);
  // The client window (with WM_STATE) below a frame; None when there is none.
  Window clientWindowIn(Window frame);

  Display* display_ = nullptr;
  Window window_ = 0;
  bool hasXTest_ = false;
  bool hasXRes_ = false;
  int xfixesEventBase_ = -1;
  Atom timeProbe_ = 0;
  Atom wmState_ = 0;
  std::function<void(XEvent&)> handler_;
};

}  // namespace desktop
