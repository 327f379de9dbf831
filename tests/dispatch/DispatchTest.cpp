/*
 * Checks the dispatch library's queues, semaphores, delayed blocks and signal sources. Blocks sent
 * to the main queue run on the test's own thread inside drainMainQueueUntil, which polls the
 * queue's descriptor and drains it. Tests of the other queues wait through a semaphore or
 * dispatch_sync before looking at results.
 */
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace {

// Runs main-queue work on this thread until done() or the deadline.
bool drainMainQueueUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd pfd{dispatch_main_queue_fd(), POLLIN, 0};
  while (!done()) {
    // Checked between rounds only, so the limit can be overrun by one poll or by a long task.
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The 20 ms timeout brings the loop back to done() and the deadline even when no work arrives.
    if (poll(&pfd, 1, 20) > 0) dispatch_main_queue_drain();
  }
  return true;
}

}  // namespace

TEST(Dispatch, MainQueueRunsTasksInOrderOnTheDrainingThread) {
  std::vector<int> order;
  // The index is copied for each block; the vector needs no lock because the blocks run on this
  // thread.
  for (int i = 0; i < 5; ++i) dispatch_async(dispatch_get_main_queue(), [&order, i] { order.push_back(i); });
  ASSERT_TRUE(drainMainQueueUntil([&] { return order.size() == 5; }, std::chrono::seconds(2)));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Dispatch, GlobalQueueIsNotStarvedByATaskThatBlocks) {
  dispatch_semaphore_t release = dispatch_semaphore_create(0);
  dispatch_semaphore_t ran = dispatch_semaphore_create(0);
  dispatch_queue_t global = dispatch_get_global_queue(QOS_CLASS_USER_INTERACTIVE, 0);
  for (int i = 0; i < 3; ++i)  // more blockers than cores
    dispatch_async(global, [release] { dispatch_semaphore_wait(release, DISPATCH_TIME_FOREVER); });
  dispatch_async(global, [ran] { dispatch_semaphore_signal(ran); });
  // Zero means signalled, nonzero means timed out. The blockers are still waiting at this point,
  // so the signalling task must have got a thread of its own.
  EXPECT_EQ(dispatch_semaphore_wait(ran, dispatch_time(DISPATCH_TIME_NOW, 2 * NSEC_PER_SEC)), 0);
  // One signal for each blocker, so that none stays blocked after the test.
  for (int i = 0; i < 3; ++i) dispatch_semaphore_signal(release);
}

TEST(Dispatch, SerialQueueKeepsOrderAndRunsOneAtATime) {
  dispatch_queue_t queue = dispatch_queue_create("test.serial", DISPATCH_QUEUE_SERIAL);
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> order;
  std::mutex orderMutex;
  for (int i = 0; i < 50; ++i) {
    dispatch_async(queue, [&, i] {
      // fetch_add returns the previous value, so anything but 0 means another task was still
      // between its add and its subtract.
      if (running.fetch_add(1) != 0) overlapped = true;
      {
        // Keeps the vector intact even if tasks did overlap, so that a failure shows up as a
        // failed expectation.
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(i);
      }
      running.fetch_sub(1);
    });
  }
  // On a serial queue this empty block runs after the 50 earlier ones, so none still uses the
  // locals they captured by reference.
  dispatch_sync(queue, [] {});
  EXPECT_FALSE(overlapped);
  std::lock_guard<std::mutex> lock(orderMutex);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(Dispatch, SemaphoreWaitTimesOutAndCounts) {
  dispatch_semaphore_t sem = dispatch_semaphore_create(0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(dispatch_semaphore_wait(sem, dispatch_time(DISPATCH_TIME_NOW, 50 * NSEC_PER_MSEC)), 0);
  // Five milliseconds of tolerance below the requested 50.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  dispatch_semaphore_signal(sem);
  dispatch_semaphore_signal(sem);
  // DISPATCH_TIME_NOW tests without blocking: two stored signals satisfy two waits and the third
  // fails.
  EXPECT_EQ(dispatch_semaphore_wait(sem, DISPATCH_TIME_NOW), 0);
  EXPECT_EQ(dispatch_semaphore_wait(sem, DISPATCH_TIME_NOW), 0);
  EXPECT_NE(dispatch_semaphore_wait(sem, DISPATCH_TIME_NOW), 0);
  EXPECT_EQ(dispatch_semaphore_create(-1), nullptr);
}

TEST(Dispatch, AfterRunsBlocksInDeadlineOrder) {
  std::vector<int> order;
  dispatch_queue_t main = dispatch_get_main_queue();
  // The later deadline is submitted first, so running in submission order would give 2, 1.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 60 * NSEC_PER_MSEC), main, [&] { order.push_back(2); });
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 20 * NSEC_PER_MSEC), main, [&] { order.push_back(1); });
  ASSERT_TRUE(drainMainQueueUntil([&] { return order.size() == 2; }, std::chrono::seconds(2)));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Dispatch, SignalSourceSeesASignalWhoseDispositionWasIgnore) {
  // The system normally discards an ignored signal, so the source has to receive it in spite of
  // this setting.
  signal(SIGUSR1, SIG_IGN);
  std::atomic<int> seen{0};
  dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, SIGUSR1, 0, dispatch_get_main_queue());
  ASSERT_NE(source, nullptr);
  dispatch_source_set_event_handler(source, [&] { seen++; });
  // A source starts suspended; the handler is set first so that no event arrives without one.
  dispatch_resume(source);
  raise(SIGUSR1);
  EXPECT_TRUE(drainMainQueueUntil([&] { return seen.load() == 1; }, std::chrono::seconds(2)));
  dispatch_source_cancel(source);
  // After cancelling, the signal must neither reach the handler nor end the process.
  raise(SIGUSR1);
  // The condition is never true, so this drains for the full 100 ms to give a stray event time to
  // appear; the false result is expected.
  drainMainQueueUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(seen.load(), 1);
}
