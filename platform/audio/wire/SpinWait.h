#pragma once
// Whether the wait for a peer's packet should spin for a moment before it
// sleeps. On an idle machine waking a sleeping thread costs more than a
// whole request, and a device listing sends hundreds of requests in a row:
// a spin that catches the packet saves a wake-up at each end. On a busy
// machine a spinner only takes the core the peer needs to answer, and a
// spinner that loses its core waits out a whole time slice. So a wait spins
// only while the kernel's count of runnable tasks (sampled at most every
// 10 ms from /proc/loadavg) leaves this thread and its peer a core each,
// and a spin that misses (its time runs out, or the thread was switched
// out meanwhile) stops the spinning for twice as many waits as the last
// miss did, up to 1024; a spin that catches its packet halves that again.
//
// One per waiting thread; not thread-safe.
#include <cstdint>

namespace audiowire {

class SpinWait {
 public:
  explicit SpinWait(int budgetMicroseconds) : budgetNs_(static_cast<int64_t>(budgetMicroseconds) * 1000) {}

  // Whether the coming wait should spin, and for how long at most.
  bool shouldSpin(int64_t nowNs);
  int64_t budgetNs() const { return budgetNs_; }
  // What the spin found: the packet, or nothing in time.
  void hit();
  void miss();

  // Whether a spin of this thread leaves every task a core: no more
  // runnable tasks, this thread included, than the CPUs it may run on, and
  // at least two of those. False when the kernel does not say.
  static bool spareCore();

  // A pass of the spin that took longer than this means the spinner was
  // switched out.
  static constexpr int64_t kSwitchedOutNs = 10000;

 private:
  const int64_t budgetNs_;
  int64_t sampledAtNs_ = -1;
  bool spare_ = false;
  uint32_t skip_ = 0;     // waits left that sleep at once
  uint32_t backoff_ = 1;  // what the next miss sets skip_ to
};

}  // namespace audiowire
