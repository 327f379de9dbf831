#pragma once
// The in-memory stand-in as a backend: a pasteboard of the daemon's own, key
// events to the recording focused application, trust per program as the
// test controls grant it. It always opens, so it serves when no desktop
// answers.
#include "FocusDelivery.h"
#include "FocusKeySink.h"
#include "MemoryPasteboard.h"
#include "TrustTable.h"
#include "backend/Backend.h"

namespace desktop {

class StandInBackend final : public Backend {
 public:
  PasteboardStore& pasteboard() override { return pasteboard_; }
  KeyEventSink& keys() override { return focus_; }
  TrustPolicy& trust() override { return trust_; }
  PasteDelivery* delivery() override { return &delivery_; }
  std::string name() override { return "stand-in (in memory)"; }

  // The key route that clients register with for focus, the grants and
  // the delivery that counts the focused application's reads: for the test
  // controls.
  FocusKeySink& focus() { return focus_; }
  TrustTable& grants() { return trust_; }
  FocusDelivery& focusDelivery() { return delivery_; }

 private:
  MemoryPasteboard pasteboard_;
  FocusKeySink focus_;
  TrustTable trust_;
  FocusDelivery delivery_{pasteboard_};
};

}  // namespace desktop
