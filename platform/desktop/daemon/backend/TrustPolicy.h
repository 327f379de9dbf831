#pragma once
// Who may post key events: the stand-in's per-program table (TrustTable) or
// what the X11 session allows (X11Trust). Called on the daemon's one thread.
#include <map>
#include <string>

namespace desktop {

class TrustPolicy {
 public:
  virtual ~TrustPolicy() = default;
  // program is the asking process's executable path ("" when unknown).
  virtual bool isTrusted(const std::string& program) = 0;
  // A test control: false when this policy has no per-program grants.
  virtual bool set(const std::string& program, bool granted) = 0;
  virtual std::map<std::string, bool> grants() = 0;
};

}  // namespace desktop
