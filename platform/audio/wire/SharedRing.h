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
// its audio) costs no system call. It also says in `wakeAtFrame` how far the
// server's own counter (frames read from an output ring, written into an
// input ring) must have got before waking it is worth a system call, and in
// `wakeByNs` when its own time limit ends: a queue that holds several cycles
// of audio sleeps through the cycles that leave it nothing to do, and one
// that has set its alarm for just after the cycle it needs is left to wake by
// itself (kSelfWakeNs), so the server's cycle makes no system call at all.
// These words are only hints: a client that spoils them delays its own
// wake-ups to its time limit, nobody else's. One thread waits on a ring at a
// time (the target is a single word).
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
  // The server's words, written every cycle.
  alignas(64) std::atomic<uint32_t> wakeSeq;
  std::atomic<uint32_t> closed;      // set by the server when the stream ends
  std::atomic<uint64_t> sampleTime;  // device sample time at the latest cycle
  std::atomic<uint64_t> cycleNs;     // CLOCK_MONOTONIC time of the latest cycle
  // The waiting client's words, on a line of their own so that its waits do
  // not take the server's line away from the server every cycle.
  alignas(64) std::atomic<uint32_t> waiters;  // client threads inside a wait
  std::atomic<uint64_t> wakeAtFrame;          // wake no waiter before the server's counter is here
  std::atomic<uint64_t> wakeByNs;             // the waiter's own deadline (CLOCK_MONOTONIC); 0: none
};

// A waiter whose own deadline is at most this far past the cycle wakes by
// itself: the server leaves it be.
constexpr uint64_t kSelfWakeNs = 1500000;

// The counter a side advances: the server reads an output ring (a client
// plays into it) and writes an input ring.
enum class RingCounter { read, written };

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

  // Server: after each cycle; `served` is the counter the server advances on
  // this ring. Wakes the waiter once that counter is at its wakeAtFrame,
  // unless its own deadline is that near; true when it made the system call.
  bool signalCycle(uint64_t sampleTime, RingCounter served);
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
  // Client: waits until a cycle has left the server's counter `served` at or
  // past `frame`, or the stream closes, or wakeWaiter() is called, or the
  // CLOCK_MONOTONIC time deadlineNs; returns the cycle count. Cycles before
  // that wake nobody, so they cost the server nothing; nor does the cycle
  // that reaches the frame when the deadline is at most kSelfWakeNs after it.
  uint32_t waitForFrameUntil(RingCounter served, uint64_t frame, uint64_t deadlineNs) const;
  // Client: ends the current wait on this ring early (a thread of the same
  // process that wants the waiter to look again, e.g. to stop).
  void wakeWaiter() const;

 private:
  void unmap();
  SharedRingHeader* header_ = nullptr;
  float* data_ = nullptr;
  size_t mappedBytes_ = 0;
  int fd_ = -1;
  uint32_t channels_ = 0;
  uint32_t capacity_ = 0;
  mutable std::atomic<bool> poked_{false};  // wakeWaiter() on this side: the wait ends
};

}  // namespace audiowire
