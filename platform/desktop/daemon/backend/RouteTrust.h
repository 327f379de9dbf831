#pragma once
// Accessibility trust where the key route is the desktop's own and open to
// every program of the session once it works (X11's XTest, a compositor's
// remote-desktop session, virtual keyboard or fake input): the answer is the
// same for every program, and there are no per-program grants.
#include <functional>
#include <utility>

#include "TrustPolicy.h"

namespace desktop {

class RouteTrust final : public TrustPolicy {
 public:
  explicit RouteTrust(std::function<bool()> routeWorks) : routeWorks_(std::move(routeWorks)) {}
  bool isTrusted(const std::string&) override { return routeWorks_(); }

 private:
  std::function<bool()> routeWorks_;
};

}  // namespace desktop
