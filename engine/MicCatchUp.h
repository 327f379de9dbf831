#pragma once
// play-mic's catch-up rule: the latency its ring adds may not creep.
//
// A buffer padded with silence because the writer's audio came a little late
// leaves that audio, and all after it, waiting a buffer longer for good when
// the writer keeps its pace. What was padded is a debt. It is paid back by
// dropping the oldest frames of the ring, like the ring's own overflow rule,
// but only once the ring has held more than a buffer (what the next callback
// needs) for a whole window of callbacks, and never more than it held beyond
// that. A writer that keeps a lead on purpose (audio written ahead of time)
// never pads, so its lead is never dropped; silence before the first audio
// is no debt.
//
// Threading: the queue's callback thread only. No allocation, no lock.
#include <cstdint>

class MicCatchUp {
 public:
  static constexpr int64_t kMaxDebtBuffers = 25;  // the ring's size

  // bufferBytes: one queue buffer; frameBytes: one frame; windowCallbacks:
  // how many callbacks the ring must hold the excess for before any is dropped.
  MicCatchUp(int64_t bufferBytes, int64_t frameBytes, int windowCallbacks = 100);

  // One callback that found `available` whole bytes in the ring (before
  // taking its buffer). Returns the bytes (whole frames) to drop from the
  // ring's oldest before taking the buffer.
  int64_t beforeTake(int64_t available);
  // The same callback padded `padded` bytes of its buffer with silence.
  void padded(int64_t padded);

 private:
  const int64_t bufferBytes_, frameBytes_;
  const int windowCallbacks_;
  bool started_ = false;  // audio has arrived: pads from then on are late audio
  int64_t debt_ = 0;
  int inWindow_ = 0;
  int64_t windowLeast_ = 0;  // the least the ring held over the current window
};
