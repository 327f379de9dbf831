#pragma once
// The stand-in's accessibility trust: granted or not per executable path;
// unknown programs are not trusted. Only the test controls grant
// (controls/TestControls), so without them the stand-in trusts nobody.
#include <map>

#include "backend/TrustPolicy.h"

namespace desktop {

class TrustTable final : public TrustPolicy {
 public:
  bool isTrusted(const std::string& program) override {
    auto it = table_.find(program);
    return !program.empty() && it != table_.end() && it->second;
  }
  void set(const std::string& program, bool granted) { table_[program] = granted; }
  const std::map<std::string, bool>& grants() const { return table_; }

 private:
  std::map<std::string, bool> table_;
};

}  // namespace desktop
