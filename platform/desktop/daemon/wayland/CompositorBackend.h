#pragma once
// What the Wayland backends share as a Backend: a session with the
// compositor (watched by the daemon's loop), the compositor's selection as
// the pasteboard (a SelectionPasteboard, which also sees the fetches), a key
// sink, and every program trusted while the route works. A backend names
// itself and says how losing its compositor shows (name, armLoss).
#include <memory>
#include <utility>
#include <vector>

#include "backend/Backend.h"
#include "backend/RouteTrust.h"

namespace desktop {

template <class Session, class Pasteboard, class Keys>
class CompositorBackend : public Backend {
 public:
  // routeWorks: the session's own answer to whether keys can be posted.
  CompositorBackend(std::unique_ptr<Session> session, bool (Session::*routeWorks)() const)
      : session_(std::move(session)),
        pasteboard_(*session_),
        keys_(*session_),
        trust_([s = session_.get(), routeWorks] { return (s->*routeWorks)(); }) {}

  PasteboardStore& pasteboard() override { return pasteboard_; }
  KeyEventSink& keys() override { return keys_; }
  TrustPolicy& trust() override { return trust_; }
  PasteDelivery* delivery() override { return &pasteboard_; }

  std::vector<LoopWatch> watches() override {
    return {{session_->fd(),
             [this] {
               session_->pump();
               pasteboard_.pump();
             },
             [this] { return pasteboard_.timeoutMs(); }}};
  }

 protected:
  Session& session() { return *session_; }

 private:
  // Declared first: the parts below use the session until they are gone.
  std::unique_ptr<Session> session_;
  Pasteboard pasteboard_;
  Keys keys_;
  RouteTrust trust_;
};

}  // namespace desktop
