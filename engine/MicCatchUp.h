#pragma once
// play-mic's catch-up rule: the latency its ring adds may not creep.
//
// Two things make audio wait longer in the ring than it did at the start,
// and both stay for good when the writer keeps its pace:
// - A buffer padded with silence because the writer's audio came a little
//   late leaves that audio, and all after it, a buffer later. What was
//   padded is a debt.
// - The device's clock and the writer's differ: a device a few hundred parts
//   per million slower than the writer leaves a little more in the ring every
//   second, and a device that stood still for a while (its graph stalled)
//   leaves all the writer wrote meanwhile.
//
// The ring's least fill over a window of callbacks (a second) shows what
// waits for good: audio that every callback of the window found already
// there. A live writer hands its audio over in chunks, though, and a fill
// sampled at each callback jumps by a whole chunk whenever the drifting
// clocks move a write from just after a callback to just before it. So the
// surplus below is judged on the fill plus what the writer has produced
// since its latest write (at its pace, at most one interval between writes:
// MicWriterClock), which moves smoothly. The least of the second window
// (the first holds the start) is the writer's own lead (audio written ahead
// on purpose) and is kept; silence before the first audio is no debt.
// - At the end of each window the debt is paid back by dropping the oldest
//   frames, like the ring's own overflow rule, never more than the ring held
//   beyond a buffer.
// - At every callback, what the latest window held above the lead (at least
//   a buffer), less what was paid back meanwhile, is a surplus. A surplus
//   of a buffer or more (a stall) is dropped at once; a smaller one, once it
//   passes a quarter of a buffer (clock drift), is paid back a frame at a
//   time, in at most every fourth callback: that callback plays a buffer and
//   a frame squeezed into a buffer (a pitch change of a fifth of a percent
//   for 10 ms), so drift costs no discontinuity.
//
// Threading: the queue's callback thread only. No allocation (the window's
// levels are made with the rule), no lock.
#include <atomic>
#include <cstdint>
#include <vector>

// When the writer last handed audio over, and how long it had been since the
// write before: written by the reading loop, read by the callback. A hint,
// so the two values need not be read as a pair.
class MicWriterClock {
 public:
  // Reading loop: just after a write into the ring.
  void noteWrite(int64_t nowNs);
  // Callback: the bytes a writer at `bytesPerSecond` has produced since its
  // latest write, at most one interval's worth; 0 before two writes.
  int64_t producedSince(int64_t nowNs, int64_t bytesPerSecond) const;

 private:
  std::atomic<int64_t> lastNs_{0}, intervalNs_{0};
};

class MicCatchUp {
 public:
  static constexpr int64_t kMaxDebtBuffers = 25;  // the ring's size

  // What one callback does before it takes its buffer.
  struct Take {
    int64_t drop = 0;      // bytes (whole frames) to drop from the ring's oldest
    bool squeeze = false;  // take a buffer and one frame more, squeezed into the buffer
  };

  // bufferBytes: one queue buffer; frameBytes: one frame; windowCallbacks:
  // how many callbacks the ring must hold a surplus for before any is paid back.
  MicCatchUp(int64_t bufferBytes, int64_t frameBytes, int windowCallbacks = 100);

  // One callback that found `available` whole bytes in the ring (before
  // taking its buffer), while the writer had produced `produced` more that
  // it has not handed over yet (MicWriterClock).
  Take beforeTake(int64_t available, int64_t produced = 0);
  // The same callback padded `padded` bytes of its buffer with silence.
  void padded(int64_t padded);

 private:
  const int64_t bufferBytes_, frameBytes_;
  const int windowCallbacks_;
  const bool canSqueeze_;  // buffers of a few frames are not squeezed
  bool started_ = false;   // audio has arrived: pads from then on are late audio
  int64_t debt_ = 0;
  int inWindow_ = 0;
  int64_t windowLeast_ = 0;     // the least the ring held over the current window
  std::vector<int64_t> levels_;  // the latest window's levels, each plus paidBack_ at its time
  size_t nextLevel_ = 0;
  int64_t callbacks_ = 0;        // counted up to two windows
  int64_t paidBack_ = 0;         // bytes dropped and squeezed out since the start
  bool leadKnown_ = false;
  int64_t lead_ = 0;             // the least level of the second window
  int64_t squeeze_ = 0;          // bytes still to pay back, a frame at a time
  int sinceSqueeze_ = 0;         // callbacks since the latest squeezed one
};
