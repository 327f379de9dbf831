#pragma once
// Accessibility trust on X11: every program of the session may send key
// events when the display answers and offers XTest, so the answer is the
// same for all; there are no per-program grants to set.
#include "backend/TrustPolicy.h"
#include "X11Session.h"

namespace desktop {

class X11Trust final : public TrustPolicy {
 public:
  explicit X11Trust(X11Session& session) : x_(session) {}
  bool isTrusted(const std::string&) override { return x_.hasXTest(); }
  bool set(const std::string&, bool) override { return false; }
  std::map<std::string, bool> grants() override { return {}; }

 private:
  X11Session& x_;
};

}  // namespace desktop
