// Counting semaphores on POSIX semaphores: signalling is one sem_post, which
// neither blocks nor allocates, so real-time threads may signal.
#include "Queue.h"

#include <errno.h>
#include <semaphore.h>
#include <time.h>

// Create, signal and wait all work on one heap-allocated sem_t, and a timed wait ends at an
// absolute time on the monotonic clock.
struct dispatch_semaphore_s {
  sem_t sem;
};

dispatch_semaphore_t dispatch_semaphore_create(long value) {
  if (value < 0) return nullptr;
  auto* s = new dispatch_semaphore_s;
  sem_init(&s->sem, 0, static_cast<unsigned>(value));
  return s;
}

long dispatch_semaphore_signal(dispatch_semaphore_t s) {
  sem_post(&s->sem);
  return 0;
}

long dispatch_semaphore_wait(dispatch_semaphore_t s, dispatch_time_t timeout) {
  if (timeout == DISPATCH_TIME_FOREVER) {
    while (sem_wait(&s->sem) != 0) {
      if (errno != EINTR) return -1;
    }
    return 0;
  }
  timespec deadline;
  // The timeout is a point in time, not a duration: 2,500,000,000 becomes 2 s and 500,000,000 ns.
  deadline.tv_sec = static_cast<time_t>(timeout / NSEC_PER_SEC);
  deadline.tv_nsec = static_cast<long>(timeout % NSEC_PER_SEC);
  if (timeout == DISPATCH_TIME_NOW) return sem_trywait(&s->sem) == 0 ? 0 : -1;
  for (;;) {
    // Because the deadline is absolute, retrying after a signal does not lengthen the wait.
    if (sem_clockwait(&s->sem, CLOCK_MONOTONIC, &deadline) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}
