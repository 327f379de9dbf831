#pragma once
// The test controls, in one room of their own: the control requests that
// tests and demos use (trust grants and the trust list, the prompt list, the
// fail switches, taking the focus as the recording focused application).
// A daemon started without --test-controls has none, and refuses those
// requests, so no program of the user can grant itself trust or read the key
// events others post.
//
// Built around the backend that serves: its pasteboard and key sink wrapped
// in the fail switches (serve those, not the backend's own), and, when the
// stand-in serves, its trust table, focus route and the delivery that counts
// the focused application's reads; other backends have no per-program grants
// and no focus to take.
//
// Called on the daemon's one thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "DesktopProtocol.h"
#include "FailSwitches.h"
#include "Wire.h"

namespace desktop {

class StandInBackend;

class TestControls {
 public:
  // standIn: when the stand-in serves; null for other backends.
  TestControls(PasteboardStore& pasteboard, KeyEventSink& keys, StandInBackend* standIn)
      : pasteboard_(pasteboard), keys_(keys), standIn_(standIn) {}
  TestControls(const TestControls&) = delete;
  TestControls& operator=(const TestControls&) = delete;

  PasteboardStore& pasteboard() { return pasteboard_; }
  KeyEventSink& keys() { return keys_; }
  // Taking the focus (kFocusRegister): only where key events go to a
  // registered client (the stand-in), not to a desktop. takeFocus hands the
  // route one kPushKeyEvent frame payload per posted event; dropFocus ends
  // that when the focus connection goes.
  bool canTakeFocus() const { return standIn_ != nullptr; }
  void takeFocus(std::function<void(std::string payload)> deliver);
  void dropFocus();
  // The client holding the focus read the pasteboard's items (change count
  // `changeCount`): the stand-in counts that as a paste's fetch.
  void focusedRead(std::int64_t changeCount);

  // A program that is not trusted asked to be prompted (kAxIsTrusted with
  // the prompt option): kept for the prompt list, with the wall-clock time.
  void promptAsked(const std::string& program);

  // Answers a control request other than kFocusRegister into out; false when
  // it is refused (not a control request, or one this backend cannot do).
  bool answer(const Request& request, WireWriter& out);

 private:
  FailingPasteboard pasteboard_;
  FailingKeySink keys_;
  StandInBackend* standIn_;
  std::vector<std::pair<std::string, std::int64_t>> prompts_;
};

}  // namespace desktop
