#pragma once
// A bounded byte FIFO between exactly one producer thread and one consumer
// thread, one of which is usually a real-time audio callback.
//
// Policy is latency first: write() always succeeds and always keeps the
// newest bytes, dropping the oldest ones in whole frames so that a consumer
// reading whole frames stays frame-aligned; read() never waits and can pad a
// short read with silence.
//
// Threading: write() and read() may run at the same time on two threads. Each
// call holds the buffer's unfair lock for its whole duration (copies
// included) and takes no other lock. Neither call allocates, and neither
// makes a system call other than the lock's when contended; storage is
// allocated once, in the constructor.
#include <os/lock.h>

#include <cstdint>
#include <memory>

class ByteRingBuffer {
 public:
  // frameAlign below 1 becomes 1; capacity is brought down to a multiple of
  // the frame size, but never below one frame. Storage starts zero-filled.
  ByteRingBuffer(int64_t capacity, int64_t frameAlign);
  ByteRingBuffer(const ByteRingBuffer&) = delete;
  ByteRingBuffer& operator=(const ByteRingBuffer&) = delete;

  // Appends count bytes from src. count <= 0 does nothing. When there is not
  // enough room the oldest bytes go first, up to a frame boundary of the
  // stream (the bytes written since construction), so a chunk need not be
  // whole frames: what stays always starts on a frame. A chunk that fills
  // the ring by itself replaces the whole content with its own tail.
  void write(const void* src, int64_t count);

  // Moves up to count of the oldest bytes into `into` and returns how many
  // it moved. With zeroFill the rest of the count bytes are zeroed, so `into`
  // always receives count bytes. Preconditions (unchecked): count >= 0 and
  // `into` has room for count bytes.
  int64_t read(void* into, int64_t count, bool zeroFill = true);

  // A consistent copy of the indices, for tests and diagnostics.
  struct Snapshot {
    int64_t readIdx;
    int64_t writeIdx;
    int64_t available;
    int64_t capacity;
    int64_t frameAlign;
  };
  Snapshot snapshot() const;

 private:
  // Guarded by lock; invariants while it is free: 0 <= available <= capacity,
  // 0 <= readIdx, writeIdx < capacity, writeIdx == (readIdx + available) % capacity,
  // 0 <= headPhase < frameAlign.
  std::unique_ptr<uint8_t[]> storage;
  int64_t readIdx = 0;
  int64_t writeIdx = 0;
  int64_t available = 0;
  int64_t capacity;
  int64_t frameAlign;
  // Offset of the byte at readIdx within its frame of the stream; 0 unless a
  // reader took part of a frame.
  int64_t headPhase = 0;
  mutable os_unfair_lock lock = OS_UNFAIR_LOCK_INIT;
};
