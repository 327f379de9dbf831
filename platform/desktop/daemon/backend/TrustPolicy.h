#pragma once
// Who may post key events: the stand-in's per-program table (TrustTable), or
// for X11 and the Wayland routes whether the route works (RouteTrust).
// Called on the daemon's one thread.
#include <string>

namespace desktop {

class TrustPolicy {
 public:
  virtual ~TrustPolicy() = default;
  // program is the asking process's executable path ("" when unknown).
  virtual bool isTrusted(const std::string& program) = 0;
};

}  // namespace desktop
