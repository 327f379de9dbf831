#pragma once
// play-mic's catch-up rule: the latency its ring adds may not creep.
//
// Two things make audio wait longer in the ring than it did at the start,
// and both stay for good when the writer keeps its pace:
// - A buffer padded with silence because the writer's audio came a little
//   late leaves that audio, and all after it, a buffer later.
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
// on purpose) and is kept; silence before the first audio costs nothing.
// - At every callback, what the latest window held above the lead (at least
//   a buffer), less what was paid back meanwhile, is a surplus. Nothing a listener hears is ever cut
//   for it: a recorder that joins or a graph that changes its quantum stalls
//   the device for a moment, and a cut a second later is a jump in the
//   middle of the audio.
// - A surplus of half a buffer or more (a stall, late writes) is paid back
//   by squeezing a hundredth of a buffer more into each buffer (a pitch
//   change under one percent: 8 ms caught up a second at 10 ms buffers),
//   and, from a buffer on, by skipping whole buffers of silence, which the
//   callback does when the rule allows it (Take::skipSilence) and reports
//   (skippedSilence).
// - A smaller surplus, once it passes a quarter of a buffer (clock drift),
//   is paid back a frame at a time, in at most every fourth callback (a
//   pitch change of a fifth of a percent for 10 ms).
//
// The ring's own overflow rule (a writer faster than real time) still drops
// the oldest audio; the catch-up rule never does.
//
// Threading: the queue's callback thread only. No allocation (the window's
// levels are made with the rule), no lock.
#include <algorithm>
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
  // The most frames one buffer takes beyond its own (a hundredth of it, at least one).
  static int64_t maxSqueezeFrames(int64_t bufferFrames) { return std::max<int64_t>(bufferFrames / 100, 1); }

  // What one callback does when it takes its buffer.
  struct Take {
    int64_t squeezeFrames = 0;  // frames taken beyond the buffer, squeezed into it
    int64_t skipSilence = 0;    // bytes of silence (whole buffers) it may skip instead of playing
  };

  // bufferBytes: one queue buffer; frameBytes: one frame; windowCallbacks:
  // how many callbacks the ring must hold a surplus for before any is paid back.
  MicCatchUp(int64_t bufferBytes, int64_t frameBytes, int windowCallbacks = 100);

  // One callback that found `available` whole bytes in the ring (before
  // taking its buffer), while the writer had produced `produced` more that
  // it has not handed over yet (MicWriterClock).
  Take beforeTake(int64_t available, int64_t produced = 0);
  // The same callback skipped this many bytes of silence (at most skipSilence).
  void skippedSilence(int64_t bytes);

 private:
  const int64_t bufferBytes_, frameBytes_, maxSqueeze_;
  const int windowCallbacks_;
  const bool canSqueeze_;  // buffers of a few frames are not squeezed
  bool started_ = false;   // audio has arrived
  std::vector<int64_t> levels_;  // the latest window's levels, each plus paidBack_ at its time
  size_t nextLevel_ = 0;
  int64_t callbacks_ = 0;        // counted up to two windows
  int64_t paidBack_ = 0;         // bytes dropped and squeezed out since the start
  bool leadKnown_ = false;
  int64_t lead_ = 0;             // the least level of the second window
  int64_t squeeze_ = 0;          // bytes still to pay back, a frame at a time
  int sinceSqueeze_ = 0;         // callbacks since the latest squeezed one
};
