#pragma once
// The unfair lock: a 32-bit word that a thread owns by storing its kernel
// thread id in it. Waiters sleep in the kernel (no spinning) and are not
// served in arrival order; while a thread waits, the owner runs at the
// waiter's priority if that is higher (priority inheritance), which is what
// makes the lock usable between a real-time audio thread and an ordinary one.
//
// Rules of use:
// - A lock is plain data: zero-initialised memory (or OS_UNFAIR_LOCK_INIT) is
//   an unlocked lock, and no destroy call is needed. It must not be copied
//   or moved while held.
// - Only the owning thread may unlock; unlocking a lock the caller does not
//   own, or locking a lock the caller already owns, aborts the process.
// - A child made by fork() must not touch a lock that was held at the fork.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct os_unfair_lock_s {
  uint32_t _os_unfair_lock_opaque;  // 0 when free, else the owner's thread id (plus a waiters bit)
} os_unfair_lock, *os_unfair_lock_t;

#ifdef __cplusplus
#define OS_UNFAIR_LOCK_INIT (os_unfair_lock{0})
#else
#define OS_UNFAIR_LOCK_INIT ((os_unfair_lock){0})
#endif

// Blocks until the calling thread owns the lock.
void os_unfair_lock_lock(os_unfair_lock_t lock);
// Takes the lock when it is free and returns true; returns false at once otherwise.
bool os_unfair_lock_trylock(os_unfair_lock_t lock);
// Releases a lock that the calling thread owns, waking one waiter if there is one.
void os_unfair_lock_unlock(os_unfair_lock_t lock);
// Abort the process unless the calling thread owns / does not own the lock.
void os_unfair_lock_assert_owner(const os_unfair_lock* lock);
void os_unfair_lock_assert_not_owner(const os_unfair_lock* lock);

#ifdef __cplusplus
}
#endif
