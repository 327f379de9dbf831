// Signal sources. Resuming a source installs a handler for its signal that
// writes the signal number to a pipe (all it may safely do); a watcher thread
// reads the pipe and hands the event handler of every live source for that
// signal to the source's queue. The handler replaces whatever disposition the
// signal had, ignore included, so a signal reaches its sources either way.
#include "Queue.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

struct dispatch_source_type_s {
  int kind;
};
const struct dispatch_source_type_s _dispatch_source_type_signal = {1};

struct dispatch_source_s {
  int signalNumber;
  dispatch_queue_t queue;
  dispatch_block_t handler;
  bool resumed = false;
  bool cancelled = false;
};

namespace {

int gSignalPipe[2] = {-1, -1};
std::mutex gSourcesMutex;
std::vector<dispatch_source_t>* gSources = new std::vector<dispatch_source_t>();

void onSignal(int signalNumber) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signalNumber);
  ssize_t ignored = write(gSignalPipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void watchSignals() {
  for (;;) {
    unsigned char byte;
    ssize_t n = read(gSignalPipe[0], &byte, 1);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(gSourcesMutex);
    for (dispatch_source_t source : *gSources) {
      if (source->signalNumber == byte && source->resumed && !source->cancelled && source->handler) {
        dispatch_async(source->queue, source->handler);
      }
    }
  }
}

void startWatcherOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
    gSignalPipe[0] = aboveStandardStreams(gSignalPipe[0]);
    gSignalPipe[1] = aboveStandardStreams(gSignalPipe[1]);
    fcntl(gSignalPipe[1], F_SETFL, O_NONBLOCK);
    std::thread(watchSignals).detach();
  });
}

}  // namespace

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, unsigned long,
                                         dispatch_queue_t queue) {
  if (type != DISPATCH_SOURCE_TYPE_SIGNAL || handle == 0 || handle >= NSIG) return nullptr;
  auto* source = new dispatch_source_s;
  source->signalNumber = static_cast<int>(handle);
  source->queue = queue ? queue : dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0);
  std::lock_guard<std::mutex> lock(gSourcesMutex);
  gSources->push_back(source);
  return source;
}

void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler) {
  std::lock_guard<std::mutex> lock(gSourcesMutex);
  source->handler = std::move(handler);
}

void dispatch_resume(dispatch_source_t source) {
  startWatcherOnce();
  {
    std::lock_guard<std::mutex> lock(gSourcesMutex);
    source->resumed = true;
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(source->signalNumber, &action, nullptr);
}

void dispatch_source_cancel(dispatch_source_t source) {
  std::lock_guard<std::mutex> lock(gSourcesMutex);
  source->cancelled = true;
}
