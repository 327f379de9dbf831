#pragma once
// The stand-in's key events: pushed to the focused application, the client
// that registered for focus most recently while its connection stays open.
// With nobody focused an event goes nowhere (posting still succeeds).
#include <functional>
#include <string>

#include "backend/KeyEventSink.h"

namespace desktop {

class FocusKeySink final : public KeyEventSink {
 public:
  // Hands one kPushKeyEvent frame payload to the focus connection.
  using Deliver = std::function<void(std::string payload)>;

  void setFocus(Deliver deliver) { deliver_ = std::move(deliver); }
  void clearFocus() { deliver_ = nullptr; }

  bool available() override { return true; }
  void post(std::uint16_t keyCode, bool down, std::uint64_t flags) override;

 private:
  Deliver deliver_;
};

}  // namespace desktop
