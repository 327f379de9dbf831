/*
 * Joins one X session, the pasteboard and the key sink into a single Backend. The session's one
 * connection feeds them all: its events go to the pasteboard, and the key sink asks the pasteboard
 * about pastes while posting. A single watch on its descriptor drives both, by input and by
 * timeout.
 */
#include "X11Backend.h"

#include <algorithm>
#include <cstdlib>

#include "X11KeySink.h"
#include "X11Pasteboard.h"
#include "X11Session.h"
#include "backend/RouteTrust.h"

namespace desktop {
namespace {

Backend::Lost gLost = nullptr;

int onDisplayLost(Display*) {
  // Set by armLoss before the handler is installed, so never called unset there. Should it return,
  // Xlib ends the process.
  gLost("desktop-services: lost the X display\n");
  return 0;
}

class X11Backend final : public Backend {
 public:
  explicit X11Backend(std::unique_ptr<X11Session> session)
      : session_(std::move(session)),
        pasteboard_(*session_),
        keys_(*session_, pasteboard_),
        trust_([s = session_.get()] { return s->hasXTest(); }) {
    // Captures this, so the backend must stay at one address.
    session_->setHandler([this](XEvent& event) { pasteboard_.handleEvent(event); });
  }

  PasteboardStore& pasteboard() override { return pasteboard_; }
  KeyEventSink& keys() override { return keys_; }
  TrustPolicy& trust() override { return trust_; }
  PasteDelivery* delivery() override { return &pasteboard_; }

  std::vector<LoopWatch> watches() override {
    return {{session_->fd(),
             [this] {
               session_->pump();
               keys_.service();
             },
             [this] {
               // Not a mere query: the pasteboard's call also ends stalled reads and INCR
               // transfers.
               int a = pasteboard_.timeoutMs(), b = keys_.timeoutMs();
               // Negative means no deadline: -1 and 300 give 300, 1200 and 300 give 300, -1 twice
               // gives -1.
               return a < 0 ? b : b < 0 ? a : std::min(a, b);
             }}};
  }

  std::string name() override {
    return "X11 on display " + session_->displayName() +
           (session_->hasXTest() ? "" : " (no XTest: key events cannot be posted and trust is not granted)");
  }

  void armLoss(Lost lost) override {
    gLost = lost;
    XSetIOErrorHandler(onDisplayLost);
  }

 private:
  // Declared first: the parts below use the session until they are gone.
  std::unique_ptr<X11Session> session_;
  X11Pasteboard pasteboard_;
  // Its destructor unmaps the spare key code, which needs the display still open.
  X11KeySink keys_;
  RouteTrust trust_;
};

}  // namespace

std::unique_ptr<Backend> openX11(std::string& error) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    error = "no X display answers (DISPLAY is not set)";
    return nullptr;
  }
  std::unique_ptr<X11Session> session = X11Session::open(nullptr, error);
  if (!session) return nullptr;
  return std::make_unique<X11Backend>(std::move(session));
}

}  // namespace desktop
