#pragma once
// Where posted key events go: the stand-in's focused application
// (FocusKeySink), the X server through XTest (X11KeySink), mutter's
// remote-desktop session (MutterKeySink), or a virtual keyboard or KWin's
// fake input (DataControlKeySink). Key codes and flags are the platform's
// virtual key codes and event flags as the client posted them (VirtualKeys.h
// maps them). Called on the daemon's one thread only.
#include <cstdint>

namespace desktop {

class KeyEventSink {
 public:
  virtual ~KeyEventSink() = default;
  // Whether events can be made at all (event source creation).
  virtual bool available() = 0;
  virtual void post(std::uint16_t keyCode, bool down, std::uint64_t flags) = 0;
};

}  // namespace desktop
