// The unfair lock on Linux priority-inheritance futexes.
//
// The lock word follows the kernel's PI-futex protocol: 0 when free, else the
// owner's thread id, with FUTEX_WAITERS set by the kernel once a thread sleeps
// on it. Uncontended lock and unlock are a single compare-and-swap each; only
// contention enters the kernel, which then queues the waiter and boosts the
// owner (FUTEX_LOCK_PI) and hands the lock over on release (FUTEX_UNLOCK_PI).
#include <os/lock.h>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_THREAD__)
#define ORVANE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVANE_TSAN 1
#endif
#endif

#ifdef ORVANE_TSAN
#include <sanitizer/tsan_interface.h>
// The kernel hands the lock from thread to thread behind the sanitizer's
// back; these annotations tell it that lock and unlock order memory like a
// mutex. Locks are zero-initialised data with no constructor.
#define TSAN_PRE_LOCK(addr, flags) __tsan_mutex_pre_lock(addr, __tsan_mutex_linker_init | (flags))
#define TSAN_POST_LOCK(addr, flags) __tsan_mutex_post_lock(addr, __tsan_mutex_linker_init | (flags), 0)
#define TSAN_PRE_UNLOCK(addr) __tsan_mutex_pre_unlock(addr, 0)
#define TSAN_POST_UNLOCK(addr) __tsan_mutex_post_unlock(addr, 0)
// The sanitizer does not model fences; the annotations carry the ordering.
#define KERNEL_HANDOFF_FENCE(order) ((void)0)
#else
#define TSAN_PRE_LOCK(addr, flags) ((void)0)
#define TSAN_POST_LOCK(addr, flags) ((void)0)
#define TSAN_PRE_UNLOCK(addr) ((void)0)
#define TSAN_POST_UNLOCK(addr) ((void)0)
#define KERNEL_HANDOFF_FENCE(order) std::atomic_thread_fence(order)
#endif

namespace {

// The kernel thread id is what the PI futex protocol stores; asking the
// kernel for it on every lock would cost a system call, so each thread keeps
// it. A forked child continues on a thread with a new id: the fork handler
// clears the cache of the thread that forked (the only thread in the child).
thread_local uint32_t tCachedTid = 0;

void forgetTidInChild() { tCachedTid = 0; }

// Registered while the program (or the plug-in) loads, so that no lock call,
// possibly on a real-time thread, ever allocates for it.
[[maybe_unused]] const int gForkHandlerRegistered = pthread_atfork(nullptr, nullptr, forgetTidInChild);

// The first call on each thread makes one system call; later ones none.
uint32_t currentTid() {
  if (tCachedTid == 0) tCachedTid = static_cast<uint32_t>(syscall(SYS_gettid));
  return tCachedTid;
}

std::atomic_ref<uint32_t> word(os_unfair_lock_t lock) { return std::atomic_ref<uint32_t>(lock->_os_unfair_lock_opaque); }

uint32_t loadWord(const os_unfair_lock* lock) {
  return __atomic_load_n(&lock->_os_unfair_lock_opaque, __ATOMIC_RELAXED);
}

long futex(os_unfair_lock_t lock, int op) {
  return syscall(SYS_futex, &lock->_os_unfair_lock_opaque, op | FUTEX_PRIVATE_FLAG, 0, nullptr, nullptr, 0);
}

[[noreturn]] void crash(const char* what) {
  std::fprintf(stderr, "os_unfair_lock: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" void os_unfair_lock_lock(os_unfair_lock_t lock) {
  TSAN_PRE_LOCK(lock, 0);
  const uint32_t self = currentTid();
  uint32_t expected = 0;
  if (!word(lock).compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) {
    if ((expected & FUTEX_TID_MASK) == self) crash("trying to lock a lock that this thread already owns");
    // The kernel either takes the lock for us or queues us and boosts the
    // owner. It restarts by itself on signals; EAGAIN means the owner is
    // exiting right now, so try again.
    while (futex(lock, FUTEX_LOCK_PI) != 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      crash("FUTEX_LOCK_PI failed");
    }
    // The futex call acquired the lock in the kernel; this fence orders the
    // critical section after it for the compiler and the CPU.
    KERNEL_HANDOFF_FENCE(std::memory_order_acquire);
  }
  TSAN_POST_LOCK(lock, 0);
}

extern "C" bool os_unfair_lock_trylock(os_unfair_lock_t lock) {
  TSAN_PRE_LOCK(lock, __tsan_mutex_try_lock);
  uint32_t expected = 0;
  const bool acquired =
      word(lock).compare_exchange_strong(expected, currentTid(), std::memory_order_acquire, std::memory_order_relaxed);
  TSAN_POST_LOCK(lock, acquired ? __tsan_mutex_try_lock : (__tsan_mutex_try_lock | __tsan_mutex_try_lock_failed));
  return acquired;
}

extern "C" void os_unfair_lock_unlock(os_unfair_lock_t lock) {
  TSAN_PRE_UNLOCK(lock);
  const uint32_t self = currentTid();
  uint32_t expected = self;
  if (!word(lock).compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed)) {
    if ((expected & FUTEX_TID_MASK) != self) crash("unlock of a lock that this thread does not own");
    // Waiters are queued in the kernel: let it pass the lock to the best one.
    KERNEL_HANDOFF_FENCE(std::memory_order_release);
    if (futex(lock, FUTEX_UNLOCK_PI) != 0) crash("FUTEX_UNLOCK_PI failed");
  }
  TSAN_POST_UNLOCK(lock);
}

extern "C" void os_unfair_lock_assert_owner(const os_unfair_lock* lock) {
  if ((loadWord(lock) & FUTEX_TID_MASK) != currentTid()) crash("lock not owned by this thread");
}

extern "C" void os_unfair_lock_assert_not_owner(const os_unfair_lock* lock) {
  if ((loadWord(lock) & FUTEX_TID_MASK) == currentTid()) crash("lock unexpectedly owned by this thread");
}
