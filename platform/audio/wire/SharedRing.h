#pragma once
// A single-producer single-consumer ring of interleaved 32-bit float frames
// in a memfd that the server makes and passes to one client over the socket.
// For a client output stream the client produces and the server's IO thread
// consumes; for an input stream it is the other way round.
//
// Each side owns one counter (frames written, frames read, both never
// wrapping) and only reads the other's; neither side trusts what it reads, so
// a faulty peer can corrupt audio but never make the other side touch memory
// outside the ring. The server seals the memfd's size, so a client cannot
// shrink it under the server's mapping.
//
// The server bumps `wakeSeq` after every IO cycle, notes the cycle's time and
// wakes futex waiters; a client thread waits on it (with a time limit)
// instead of polling. A waiter counts itself in `waiters` first, so a cycle
// that nobody waits for (a reader inside the server, or a client busy with
// its audio) costs no system call. The count is only a hint: a client that
// spoils it delays its own wake-ups to its time limit, nobody else's.
// Every method is lock-free and allocation-free: safe on an IO thread.
#include <atomic>
#include <cstdint>

namespace audiowire {

// CLOCK_MONOTONIC in nanoseconds: the clock of every cycle time below, and
// the one server and clients share.
uint64_t monotonicNs();

struct SharedRingHeader {
  uint32_t magic;
  uint32_t channels;
  uint32_t capacityFrames;
  uint32_t reserved;
  std::atomic<uint64_t> deviceRateBits;  // the device's sample rate, a double's bits
  alignas(64) std::atomic<uint64_t> written;
  alignas(64) std::atomic<uint64_t> read;
  alignas(64) std::atomic<uint32_t> wakeSeq;
  std::atomic<uint32_t> closed;      // set by the server when the stream ends
  std::atomic<uint64_t> sampleTime;  // device sample time at the latest cycle
  std::atomic<uint64_t> cycleNs;     // CLOCK_MONOTONIC time of the latest cycle
  std::atomic<uint32_t> waiters;     // client threads inside waitForCycle
};

class SharedRing {
 public:
  SharedRing() = default;
  ~SharedRing();
  SharedRing(const SharedRing&) = delete;
  SharedRing& operator=(const SharedRing&) = delete;

  // Server: makes a sealed memfd ring. False on failure.
  bool create(uint32_t channels, uint32_t capacityFrames, double deviceRate);
  // Client: maps a ring received from the server (takes the descriptor).
  bool attach(int fd);
  int fd() const { return fd_; }
  bool valid() const { return header_ != nullptr; }
  uint32_t channels() const { return channels_; }
  uint32_t capacityFrames() const { return capacity_; }
  double deviceRate() const;
  void setDeviceRate(double rate);

  // Producer side.
  uint32_t writableFrames() const;
  uint32_t write(const float* frames, uint32_t count);
  // Consumer side.
  uint32_t readableFrames() const;
  uint32_t read(float* frames, uint32_t count);
  // Consumer side: drops everything readable.
  void discardAll();
  uint64_t framesRead() const;
  uint64_t framesWritten() const;
  // Whether the counters are ones the two sides can have reached: the reader
  // never ahead of the writer, the writer never more than the capacity
  // ahead. Neither counter ever wraps, so anything else is a peer that
  // rewrote the header; the client takes that as its server gone. Called on
  // either side's own thread (it is exact only there).
  bool countersPossible() const;

  // Server: after each cycle.
  void signalCycle(uint64_t sampleTime);
  void markClosed();
  bool isClosed() const;
  uint64_t sampleTime() const;
  // CLOCK_MONOTONIC nanoseconds at the latest cycle; 0 before the first.
  uint64_t cycleNs() const;
  // How many cycles the server has signalled.
  uint32_t cycleCount() const;
  // Client: waits until the cycle count differs from seenSeq or the timeout
  // passes (at once when it is not positive); returns the current count.
  uint32_t waitForCycle(uint32_t seenSeq, int timeoutMs) const;
  uint32_t waitForCycleNs(uint32_t seenSeq, int64_t timeoutNs) const;

 private:
  void unmap();
  SharedRingHeader* header_ = nullptr;
  float* data_ = nullptr;
  size_t mappedBytes_ = 0;
  int fd_ = -1;
  uint32_t channels_ = 0;
  uint32_t capacity_ = 0;
};

}  // namespace audiowire
