// Main, global and serial queues.
//
// The main queue is a list of tasks plus an eventfd that is readable while
// tasks are pending; dispatch_main() (or a host event loop) drains it on the
// main thread. Global queues share one pool of worker threads that grows
// whenever no worker is idle, so a task that never returns cannot starve the
// others; idle workers leave after a while. A serial queue hands one drain job
// at a time to the pool.
#include "Queue.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

uint64_t dispatchNowNanoseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * NSEC_PER_SEC + static_cast<uint64_t>(ts.tv_nsec);
}

int aboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

namespace {

struct MainQueue : dispatch_queue_s {
  int eventFd;
  MainQueue() : dispatch_queue_s(QueueKind::main, "com.apple.main-thread"), eventFd(aboveStandardStreams(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {}
};

MainQueue& mainQueue() {
  static MainQueue* queue = new MainQueue();
  return *queue;
}

// The worker pool behind every global queue.
class WorkerPool {
 public:
  void submit(dispatch_block_t task) {
    std::unique_lock<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    // Every pending task needs a worker of its own: wake an idle one, or add
    // one when the idle workers are all spoken for already.
    bool needWorker = tasks_.size() > idle_;
    wake_.notify_one();
    lock.unlock();
    if (needWorker) std::thread([this] { work(); }).detach();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!tasks_.empty()) {
        dispatch_block_t task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        continue;
      }
      ++idle_;
      bool woken = wake_.wait_for(lock, std::chrono::seconds(10), [this] { return !tasks_.empty(); });
      --idle_;
      if (!woken) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<dispatch_block_t> tasks_;
  size_t idle_ = 0;
};

WorkerPool& pool() {
  static WorkerPool* workers = new WorkerPool();
  return *workers;
}

void drainSerial(dispatch_queue_t queue) {
  for (;;) {
    dispatch_block_t task;
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      if (queue->tasks.empty()) {
        queue->draining = false;
        return;
      }
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
    }
    task();
  }
}

}  // namespace

dispatch_queue_t dispatch_get_main_queue() { return &mainQueue(); }

dispatch_queue_t dispatch_get_global_queue(long identifier, unsigned long) {
  static dispatch_queue_s* queues[] = {
      new dispatch_queue_s(QueueKind::global, "com.apple.root.user-interactive-qos"),
      new dispatch_queue_s(QueueKind::global, "com.apple.root.user-initiated-qos"),
      new dispatch_queue_s(QueueKind::global, "com.apple.root.default-qos"),
      new dispatch_queue_s(QueueKind::global, "com.apple.root.utility-qos"),
      new dispatch_queue_s(QueueKind::global, "com.apple.root.background-qos"),
  };
  switch (identifier) {
    case QOS_CLASS_USER_INTERACTIVE: return queues[0];
    case QOS_CLASS_USER_INITIATED:
    case DISPATCH_QUEUE_PRIORITY_HIGH: return queues[1];
    case QOS_CLASS_UTILITY:
    case DISPATCH_QUEUE_PRIORITY_LOW: return queues[3];
    case QOS_CLASS_BACKGROUND: return queues[4];
    default: return queues[2];
  }
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t) {
  return new dispatch_queue_s(QueueKind::serial, label ? label : "");
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
  if (!queue || !block) return;
  switch (queue->kind) {
    case QueueKind::main: {
      {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->tasks.push_back(std::move(block));
      }
      uint64_t one = 1;
      ssize_t ignored = write(mainQueue().eventFd, &one, sizeof one);
      (void)ignored;
      return;
    }
    case QueueKind::global:
      pool().submit(std::move(block));
      return;
    case QueueKind::serial: {
      bool startDrain = false;
      {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->tasks.push_back(std::move(block));
        if (!queue->draining) startDrain = queue->draining = true;
      }
      if (startDrain) pool().submit([queue] { drainSerial(queue); });
      return;
    }
  }
}

void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block) {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  dispatch_async(queue, [&] {
    block();
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    done.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  done.wait(lock, [&] { return finished; });
}

int dispatch_main_queue_fd() { return mainQueue().eventFd; }

void dispatch_main_queue_drain() {
  MainQueue& queue = mainQueue();
  uint64_t count;
  ssize_t ignored = read(queue.eventFd, &count, sizeof count);
  (void)ignored;
  // Run what is pending now; tasks queued by these tasks wait for the next turn,
  // as on a run loop.
  std::deque<dispatch_block_t> batch;
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    batch.swap(queue.tasks);
  }
  for (auto& task : batch) task();
}

void dispatch_main() {
  pollfd pfd{mainQueue().eventFd, POLLIN, 0};
  for (;;) {
    if (poll(&pfd, 1, -1) > 0) dispatch_main_queue_drain();
  }
}

void dispatch_release(void*) {
  // Queues, semaphores and sources live until the process ends: a block that
  // outlives its creator may still signal a semaphore, which must stay valid.
}
