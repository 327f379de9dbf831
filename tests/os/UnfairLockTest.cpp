#include <os/lock.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_TSAN 1
#endif
#endif

namespace {

os_unfair_lock gStaticLock;  // zero-initialised storage is an unlocked lock

static_assert(sizeof(os_unfair_lock) == 4);

// Threads increment a plain counter under the lock, with enough of them and
// enough rounds that the slow (kernel) path is taken many times; a lost
// update or a race (under the thread sanitizer) shows.
TEST(UnfairLock, SerialisesContendingThreads) {
  for (os_unfair_lock* lock : {&gStaticLock, new os_unfair_lock(OS_UNFAIR_LOCK_INIT)}) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          os_unfair_lock_lock(lock);
          ++counter;
          if (i % 1000 == 0) std::this_thread::yield();  // hold it while others queue up
          os_unfair_lock_unlock(lock);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    os_unfair_lock_lock(lock);
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    os_unfair_lock_unlock(lock);
    if (lock != &gStaticLock) delete lock;
  }
}

TEST(UnfairLock, TrylockFailsWhileAnotherThreadHoldsIt) {
  os_unfair_lock lock = OS_UNFAIR_LOCK_INIT;
  std::atomic<int> stage{0};
  std::thread holder([&] {
    os_unfair_lock_lock(&lock);
    os_unfair_lock_assert_owner(&lock);
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    os_unfair_lock_unlock(&lock);
    stage = 3;
  });
  while (stage != 1) std::this_thread::yield();
  EXPECT_FALSE(os_unfair_lock_trylock(&lock));
  os_unfair_lock_assert_not_owner(&lock);
  stage = 2;
  while (stage != 3) std::this_thread::yield();
  holder.join();
  EXPECT_TRUE(os_unfair_lock_trylock(&lock));
  std::thread([&] { EXPECT_FALSE(os_unfair_lock_trylock(&lock)); }).join();
  os_unfair_lock_unlock(&lock);
}

#ifndef UNDER_TSAN
// Misuse is a crash, not a silent corruption of the lock.
TEST(UnfairLockDeathTest, MisuseAborts) {
  EXPECT_DEATH(
      {
        os_unfair_lock lock = OS_UNFAIR_LOCK_INIT;
        os_unfair_lock_lock(&lock);
        os_unfair_lock_lock(&lock);
      },
      "already owns");
  EXPECT_DEATH(
      {
        os_unfair_lock lock = OS_UNFAIR_LOCK_INIT;
        std::thread([&] { os_unfair_lock_lock(&lock); }).join();
        os_unfair_lock_unlock(&lock);
      },
      "does not own");
}

// A forked child runs on a thread with a new id; the lock must store that
// id, or the kernel's priority-inheritance bookkeeping points at a thread of
// the parent and contention in the child fails.
TEST(UnfairLock, WorksInAForkedChildUnderContention) {
  os_unfair_lock lock = OS_UNFAIR_LOCK_INIT;
  os_unfair_lock_lock(&lock);  // caches this thread's id before the fork
  os_unfair_lock_unlock(&lock);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);
    os_unfair_lock_lock(&lock);
    std::atomic<bool> acquired{false};
    std::thread contender([&] {
      os_unfair_lock_lock(&lock);
      acquired = true;
      os_unfair_lock_unlock(&lock);
    });
    usleep(50000);  // let the contender block in the kernel
    os_unfair_lock_unlock(&lock);
    contender.join();
    _exit(acquired ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
