// dispatch_after: one timer thread keeps the pending blocks ordered by
// deadline and hands each to its queue when it falls due.
#include "Queue.h"

#include <chrono>
#include <map>
#include <thread>

namespace {

// Moves delayed blocks from dispatch_after into a map keyed by monotonic nanoseconds, from which
// one detached thread passes each to dispatch_async. The mutex guards the map, and each insertion
// notifies the thread, so a deadline earlier than the one it sleeps towards is noticed.
struct Timer {
  dispatch_queue_t queue;
  dispatch_block_t block;
};

class TimerThread {
 public:
  TimerThread() { std::thread([this] { run(); }).detach(); }

  void schedule(uint64_t deadline, dispatch_queue_t queue, dispatch_block_t block) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A multimap inserts after equal keys, so blocks with the same deadline keep their scheduling
    // order.
    timers_.emplace(deadline, Timer{queue, std::move(block)});
    changed_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (timers_.empty()) {
        changed_.wait(lock);
        continue;
      }
      uint64_t now = dispatchNowNanoseconds();
      auto first = timers_.begin();
      if (first->first <= now) {
        Timer due = std::move(first->second);
        timers_.erase(first);
        // Unlocked so that schedule() need not wait for the hand-over; the map may change
        // meanwhile, hence the fresh look at begin().
        lock.unlock();
        dispatch_async(due.queue, std::move(due.block));
        lock.lock();
        continue;
      }
      changed_.wait_for(lock, std::chrono::nanoseconds(first->first - now));
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<uint64_t, Timer> timers_;
};

}  // namespace

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
  if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  uint64_t base = when == DISPATCH_TIME_NOW ? dispatchNowNanoseconds() : when;
  // Clamped to 1 instead of wrapping below zero: base 100 with delta -30 gives 70, with -100 gives
  // 1.
  if (delta < 0) return base > static_cast<uint64_t>(-delta) ? base - static_cast<uint64_t>(-delta) : 1;
  uint64_t result = base + static_cast<uint64_t>(delta);
  return result < base ? DISPATCH_TIME_FOREVER - 1 : result;
}

void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block) {
  if (when == DISPATCH_TIME_FOREVER) return;
  static TimerThread* timers = new TimerThread();
  timers->schedule(when == DISPATCH_TIME_NOW ? dispatchNowNanoseconds() : when, queue, std::move(block));
}
