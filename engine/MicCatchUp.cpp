#include "MicCatchUp.h"

#include <algorithm>

namespace {
constexpr int64_t kLeastSqueezedFrames = 16;  // a buffer shorter than this is never squeezed
// At most one squeezed buffer in this many: at 48000 Hz and 10 ms buffers,
// 25 frames a second (520 ppm, more than clocks drift), and a tone's phase
// moves by at most a fifth of a degree per millisecond on average.
constexpr int kSqueezeEvery = 4;
}

MicCatchUp::MicCatchUp(int64_t bufferBytes, int64_t frameBytes, int windowCallbacks)
    : bufferBytes_(bufferBytes),
      frameBytes_(std::max<int64_t>(frameBytes, 1)),
      maxSqueeze_(maxSqueezeFrames(bufferBytes / std::max<int64_t>(frameBytes, 1))),
      windowCallbacks_(std::max(windowCallbacks, 1)),
      canSqueeze_(bufferBytes / std::max<int64_t>(frameBytes, 1) >= kLeastSqueezedFrames),
      levels_(static_cast<size_t>(std::max(windowCallbacks, 1)), 0) {}

void MicWriterClock::noteWrite(int64_t nowNs) {
  const int64_t last = lastNs_.load(std::memory_order_relaxed);
  intervalNs_.store(last > 0 ? nowNs - last : 0, std::memory_order_relaxed);
  lastNs_.store(nowNs, std::memory_order_release);
}

int64_t MicWriterClock::producedSince(int64_t nowNs, int64_t bytesPerSecond) const {
  const int64_t last = lastNs_.load(std::memory_order_acquire);
  const int64_t interval = intervalNs_.load(std::memory_order_relaxed);
  if (last <= 0 || interval <= 0 || nowNs <= last) return 0;
  const int64_t since = std::min(nowNs - last, interval);
  return static_cast<int64_t>(static_cast<double>(since) * 1e-9 * static_cast<double>(bytesPerSecond));
}

MicCatchUp::Take MicCatchUp::beforeTake(int64_t available, int64_t produced) {
  Take take;
  if (!started_) {
    if (available <= 0) return take;  // nothing written yet: silence costs nothing
    started_ = true;
  }

  // The surplus, at every callback, over the latest window: each level is
  // kept with what had been paid back by then, so what was paid back since
  // counts as gone from it.
  const int64_t level = available + std::max<int64_t>(produced, 0);
  levels_[nextLevel_] = level + paidBack_;
  nextLevel_ = (nextLevel_ + 1) % levels_.size();
  if (callbacks_ < 2 * windowCallbacks_) ++callbacks_;
  bool large = false;
  if (callbacks_ >= windowCallbacks_) {
    const int64_t least = *std::min_element(levels_.begin(), levels_.end()) - paidBack_;
    if (callbacks_ < 2 * windowCallbacks_) {
      // The first window holds the start: the writer's first burst, and no
      // pace of its own known yet. The second one's least is the lead.
    } else if (!leadKnown_) {
      lead_ = least;
      leadKnown_ = true;
    } else {
      int64_t surplus = least - std::max(lead_, bufferBytes_);
      surplus -= surplus % frameBytes_;
      if (surplus > bufferBytes_ / 4) squeeze_ = surplus;
      else squeeze_ = std::min(squeeze_, std::max<int64_t>(surplus, 0));
      large = squeeze_ >= bufferBytes_ / 2;
      // Whole buffers of it may go as silence, never below a buffer left.
      if (squeeze_ >= bufferBytes_)
        take.skipSilence = std::max<int64_t>(std::min(squeeze_, available - bufferBytes_), 0) / bufferBytes_ * bufferBytes_;
    }
  }

  if (sinceSqueeze_ < kSqueezeEvery) ++sinceSqueeze_;
  if (squeeze_ > 0 && canSqueeze_ && (large || sinceSqueeze_ >= kSqueezeEvery)) {
    int64_t frames = large ? std::min(maxSqueeze_, squeeze_ / frameBytes_) : 1;
    // Only what the ring holds beyond the buffer.
    frames = std::min(frames, (available - bufferBytes_) / frameBytes_);
    if (frames > 0) {
      take.squeezeFrames = frames;
      squeeze_ -= frames * frameBytes_;
      paidBack_ += frames * frameBytes_;
      sinceSqueeze_ = 0;
    }
  }
  return take;
}

void MicCatchUp::skippedSilence(int64_t bytes) {
  if (bytes <= 0) return;
  squeeze_ = std::max<int64_t>(squeeze_ - bytes, 0);
  paidBack_ += bytes;
}
