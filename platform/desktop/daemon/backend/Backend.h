#pragma once
// One opened backend: what keeps the pasteboard, where key events go, who is
// trusted and (when the backend can see them) a paste's fetches, with the
// descriptors the daemon's loop must watch for it. The object owns its
// session with the desktop and every part, which live as long as it does.
//
// Each backend folder exports its opener, a BackendOpener: null, with the
// reason in error, when its desktop does not answer or lacks the route. An
// opener that must wait for its desktop to be ready does so itself, within
// its own bound; main.cpp keeps the table of openers and tries them in
// order.
//
// Called on the daemon's one thread only.
#include <memory>
#include <string>
#include <vector>

#include "KeyEventSink.h"
#include "LoopWatch.h"
#include "PasteDelivery.h"
#include "PasteboardStore.h"
#include "TextRoute.h"
#include "TrustPolicy.h"

namespace desktop {

class Backend {
 public:
  virtual ~Backend() = default;

  virtual PasteboardStore& pasteboard() = 0;
  virtual KeyEventSink& keys() = 0;
  virtual TrustPolicy& trust() = 0;
  // Null when the backend cannot see fetches: watches are then answered
  // kStatusUnsupported.
  virtual PasteDelivery* delivery() = 0;
  // Null when the backend cannot put text straight into a text field (the
  // paste serves every dictation then).
  virtual TextRoute* text() { return nullptr; }
  virtual std::vector<LoopWatch> watches() { return {}; }
  // What serves, for the daemon's one line on standard error: "X11 on
  // display :0".
  virtual std::string name() = 0;
  // Called once the daemon listens: from then on, losing the desktop calls
  // `lost` with the line to print; the daemon then removes its socket and
  // ends, or in a Wayland session waits for the compositor to come back.
  using Lost = void (*)(const char* line);
  virtual void armLoss(Lost lost) { (void)lost; }
};

using BackendOpener = std::unique_ptr<Backend> (*)(std::string& error);

}  // namespace desktop
