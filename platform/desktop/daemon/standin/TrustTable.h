#pragma once
// The stand-in's accessibility trust: granted or not per executable path;
// unknown programs are not trusted.
#include "backend/TrustPolicy.h"

namespace desktop {

class TrustTable final : public TrustPolicy {
 public:
  bool isTrusted(const std::string& program) override {
    auto it = table_.find(program);
    return !program.empty() && it != table_.end() && it->second;
  }
  bool set(const std::string& program, bool granted) override {
    table_[program] = granted;
    return true;
  }
  std::map<std::string, bool> grants() override { return table_; }

 private:
  std::map<std::string, bool> table_;
};

}  // namespace desktop
