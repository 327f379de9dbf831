#include "ByteRingBuffer.h"

#include <algorithm>
#include <cstring>

namespace {

// Holds an unfair lock for one scope.
class LockGuard {
 public:
  explicit LockGuard(os_unfair_lock& lock) : held(lock) { os_unfair_lock_lock(&held); }
  ~LockGuard() { os_unfair_lock_unlock(&held); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  os_unfair_lock& held;
};

// The smallest multiple of frame that is at least bytes (bytes >= 0).
int64_t roundUpToFrames(int64_t bytes, int64_t frame) { return frame * ((bytes + frame - 1) / frame); }

}  // namespace

ByteRingBuffer::ByteRingBuffer(int64_t requestedCapacity, int64_t requestedFrameAlign)
    : capacity(0), frameAlign(std::max<int64_t>(requestedFrameAlign, 1)) {
  capacity = std::max((requestedCapacity / frameAlign) * frameAlign, frameAlign);
  storage = std::make_unique<uint8_t[]>(static_cast<size_t>(capacity));  // value-initialised: zero-filled
}

void ByteRingBuffer::write(const void* src, int64_t count) {
  if (count <= 0) return;
  const auto* bytes = static_cast<const uint8_t*>(src);
  LockGuard guard(lock);

  // What must go is counted over the ring's content followed by the chunk,
  // and ends on a frame boundary of the stream, not of the chunk: callers
  // write chunks of any size, so a chunk may start in the middle of a frame.
  const int64_t excess = available + count - capacity;
  const int64_t drop = excess > 0 ? roundUpToFrames(headPhase + excess, frameAlign) - headPhase : 0;

  if (count >= capacity || drop > available) {
    // The chunk alone (or with the part of a frame before it) fills the ring:
    // everything that was there goes, and so does the chunk's head up to the
    // frame boundary from which its tail fits.
    const int64_t skip = drop - available;
    const int64_t keep = count - skip;
    std::memcpy(storage.get(), bytes + skip, static_cast<size_t>(keep));
    readIdx = 0;
    writeIdx = keep % capacity;
    available = keep;
    headPhase = 0;
    return;
  }

  if (drop > 0) {
    readIdx = (readIdx + drop) % capacity;
    available -= drop;
    headPhase = 0;
  }

  const int64_t first = std::min(capacity - writeIdx, count);
  std::memcpy(storage.get() + writeIdx, bytes, static_cast<size_t>(first));
  if (first < count) std::memcpy(storage.get(), bytes + first, static_cast<size_t>(count - first));
  writeIdx = (writeIdx + count) % capacity;
  available += count;
}

int64_t ByteRingBuffer::read(void* into, int64_t count, bool zeroFill) {
  auto* out = static_cast<uint8_t*>(into);
  LockGuard guard(lock);
  const int64_t had = available;
  const int64_t moved = std::min(had, count);

  if (moved >= 1) {
    const int64_t first = std::min(capacity - readIdx, moved);
    std::memcpy(out, storage.get() + readIdx, static_cast<size_t>(first));
    if (first < moved) std::memcpy(out + first, storage.get(), static_cast<size_t>(moved - first));
    readIdx = (readIdx + moved) % capacity;
    available -= moved;
    headPhase = (headPhase + moved) % frameAlign;
  }
  if (zeroFill && had < count) std::memset(out + moved, 0, static_cast<size_t>(count - moved));
  return moved;
}

ByteRingBuffer::Snapshot ByteRingBuffer::snapshot() const {
  LockGuard guard(lock);
  return {readIdx, writeIdx, available, capacity, frameAlign};
}
