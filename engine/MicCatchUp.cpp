#include "MicCatchUp.h"

#include <algorithm>

MicCatchUp::MicCatchUp(int64_t bufferBytes, int64_t frameBytes, int windowCallbacks)
    : bufferBytes_(bufferBytes), frameBytes_(std::max<int64_t>(frameBytes, 1)), windowCallbacks_(std::max(windowCallbacks, 1)) {}

int64_t MicCatchUp::beforeTake(int64_t available) {
  if (!started_) {
    if (available <= 0) return 0;  // nothing written yet: silence costs nothing
    started_ = true;
  }
  if (inWindow_ == 0 || available < windowLeast_) windowLeast_ = available;
  if (++inWindow_ < windowCallbacks_) return 0;
  inWindow_ = 0;
  int64_t drop = std::min(debt_, windowLeast_ - bufferBytes_);
  drop -= drop % frameBytes_;
  if (drop <= 0) return 0;
  debt_ -= drop;
  return drop;
}

void MicCatchUp::padded(int64_t bytes) {
  // Never more than the ring holds: a writer that paused for long has not
  // made the stream that late.
  if (started_ && bytes > 0) debt_ = std::min(debt_ + bytes, kMaxDebtBuffers * bufferBytes_);
}
