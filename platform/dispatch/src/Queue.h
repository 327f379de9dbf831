#pragma once
// Internal shape of queues, shared by the queue, timer and source files.
#include <dispatch/dispatch.h>

#include <condition_variable>
#include <deque>
#include <mutex>

enum class QueueKind { main, global, serial };

struct dispatch_queue_s {
  QueueKind kind;
  const char* label;
  std::mutex mutex;
  std::deque<dispatch_block_t> tasks;
  bool draining = false;  // serial queues: a worker is running the tasks

  dispatch_queue_s(QueueKind k, const char* l) : kind(k), label(l) {}
};

uint64_t dispatchNowNanoseconds();
// fd itself when above 2, else a close-on-exec duplicate above 2 (fd closed):
// in a process started with a standard stream closed, no descriptor of ours
// may become that stream.
int aboveStandardStreams(int fd);
