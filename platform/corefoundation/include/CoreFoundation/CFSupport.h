#pragma once
// C++ conveniences over the reference-counted values, for the stand-ins and
// the programs built on them.
#include <CoreFoundation/CoreFoundation.h>

#include <string>
#include <utility>

// The UTF-8 text of a string; empty for null.
std::string cfStringToUtf8(CFStringRef str);
// A new string (retain count 1) holding this UTF-8 text.
CFStringRef cfStringFromUtf8(const std::string& text);

// Owns one reference and releases it when it goes.
template <typename Ref>
class CFOwned {
 public:
  CFOwned() = default;
  explicit CFOwned(Ref ref) : ref_(ref) {}
  CFOwned(const CFOwned&) = delete;
  CFOwned& operator=(const CFOwned&) = delete;
  CFOwned(CFOwned&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  CFOwned& operator=(CFOwned&& other) noexcept {
    if (this != &other) {
      reset();
      ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }
  ~CFOwned() { reset(); }
  Ref get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  Ref release() { return std::exchange(ref_, nullptr); }
  void reset(Ref ref = nullptr) {
    if (ref_) CFRelease(ref_);
    ref_ = ref;
  }

 private:
  Ref ref_ = nullptr;
};
