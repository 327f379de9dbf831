#include "TestControls.h"

#include <time.h>

#include <map>

#include "standin/StandInBackend.h"

namespace desktop {

void TestControls::promptAsked(const std::string& program) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Nanoseconds in one number: 2 s and 5 ns give 2000000005. A program that asks twice is listed
  // twice.
  prompts_.emplace_back(program, std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

void TestControls::takeFocus(std::function<void(std::string payload)> deliver) {
  if (standIn_) standIn_->focus().setFocus(std::move(deliver));
}

void TestControls::dropFocus() {
  if (standIn_) standIn_->focus().clearFocus();
}

void TestControls::focusedRead(std::int64_t changeCount) {
  if (standIn_) standIn_->focusDelivery().focusedRead(changeCount);
}

bool TestControls::answer(const Request& request, WireWriter& out) {
  switch (request.op) {
    case kTrustSet:
      if (!standIn_) return false;
      standIn_->grants().set(request.text, request.flag);
      return true;
    case kTrustList: {
      std::map<std::string, bool> grants;
      if (standIn_) grants = standIn_->grants().grants();
      out.u32(static_cast<std::uint32_t>(grants.size()));
      for (const auto& [path, granted] : grants) {
        out.str(path);
        out.u8(granted ? 1 : 0);
      }
      return true;
    }
    case kPrompts:
      out.u32(static_cast<std::uint32_t>(prompts_.size()));
      for (const auto& [path, when] : prompts_) {
        out.str(path);
        out.i64(when);
      }
      return true;
    case kSetFailSwitch:
      if (request.failSwitch == kFailEvents) keys_.failEvents(request.flag);
      if (request.failSwitch == kFailPasteboardRead) pasteboard_.failReads(request.flag);
      if (request.failSwitch == kFailPasteboardWrite) pasteboard_.failWrites(request.flag);
      return true;
    default:
      return false;
  }
}

}  // namespace desktop
