#pragma once
// Accessibility trust on a Wayland compositor: the route for key events is
// the compositor's (a remote-desktop session, a virtual keyboard), open to
// every program of the session once it works, so the answer is the same for
// all and there are no per-program grants.
#include <functional>
#include <utility>

#include "backend/TrustPolicy.h"

namespace desktop {

class SessionTrust final : public TrustPolicy {
 public:
  explicit SessionTrust(std::function<bool()> routeWorks) : routeWorks_(std::move(routeWorks)) {}
  bool isTrusted(const std::string&) override { return routeWorks_(); }
  bool set(const std::string&, bool) override { return false; }
  std::map<std::string, bool> grants() override { return {}; }

 private:
  std::function<bool()> routeWorks_;
};

}  // namespace desktop
