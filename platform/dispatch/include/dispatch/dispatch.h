#pragma once
// Work queues in the manner of libdispatch, with C++ callables for blocks.
//
// - The main queue is serial and runs on the thread that calls dispatch_main()
//   (which never returns), or is drained by a host event loop through
//   dispatch_main_queue_fd() and dispatch_main_queue_drain().
// - Global queues are concurrent: each task gets an idle worker thread or a new
//   one, so a task that blocks for good (a writer loop, say) starves nobody.
// - Serial queues made with dispatch_queue_create run their tasks in order on
//   one worker at a time.
// - Semaphores: dispatch_semaphore_signal never blocks and never allocates, so
//   a real-time thread may call it.
// - Signal sources replace the signal's disposition with a handler of their own
//   and deliver each arrival to their queue, whatever the disposition was.
#include <stdint.h>

#include <functional>

typedef std::function<void()> dispatch_block_t;
typedef struct dispatch_queue_s* dispatch_queue_t;
typedef struct dispatch_semaphore_s* dispatch_semaphore_t;
typedef struct dispatch_source_s* dispatch_source_t;
typedef const struct dispatch_source_type_s* dispatch_source_type_t;
typedef struct dispatch_queue_attr_s* dispatch_queue_attr_t;
typedef uint64_t dispatch_time_t;

#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull
#define USEC_PER_SEC 1000000ull
#define NSEC_PER_USEC 1000ull
#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t) nullptr)

// Quality-of-service classes (the values are the platform's).
enum : long {
  QOS_CLASS_USER_INTERACTIVE = 0x21,
  QOS_CLASS_USER_INITIATED = 0x19,
  QOS_CLASS_DEFAULT = 0x15,
  QOS_CLASS_UTILITY = 0x11,
  QOS_CLASS_BACKGROUND = 0x09,
  DISPATCH_QUEUE_PRIORITY_HIGH = 2,
  DISPATCH_QUEUE_PRIORITY_DEFAULT = 0,
  DISPATCH_QUEUE_PRIORITY_LOW = -2,
};

dispatch_queue_t dispatch_get_main_queue();
dispatch_queue_t dispatch_get_global_queue(long identifier, unsigned long flags);
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
// Runs the block on the queue and waits for it; never call it for the queue
// the caller is running on.
void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);

// Parks the calling thread in the main queue for good.
[[noreturn]] void dispatch_main();
// For a host event loop that owns the main thread: a descriptor that becomes
// readable when main-queue work is pending, and the call that runs that work.
int dispatch_main_queue_fd();
void dispatch_main_queue_drain();

dispatch_semaphore_t dispatch_semaphore_create(long value);
long dispatch_semaphore_signal(dispatch_semaphore_t sem);
// 0 when the semaphore was taken, non-zero when the time ran out.
long dispatch_semaphore_wait(dispatch_semaphore_t sem, dispatch_time_t timeout);

extern const struct dispatch_source_type_s _dispatch_source_type_signal;
#define DISPATCH_SOURCE_TYPE_SIGNAL (&_dispatch_source_type_signal)
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, unsigned long mask,
                                         dispatch_queue_t queue);
void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler);
void dispatch_source_cancel(dispatch_source_t source);
void dispatch_resume(dispatch_source_t source);
void dispatch_release(void* object);
