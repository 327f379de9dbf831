#include "SpinWait.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace audiowire {

namespace {

constexpr int64_t kSampleEveryNs = 10 * 1000 * 1000;
constexpr uint32_t kMaxBackoff = 1024;

// The runnable tasks of the whole machine: the number before the slash in
// the fourth field of /proc/loadavg ("0.10 0.05 0.01 1/123 4567"); -1 when
// it cannot be read.
int runnableTasks() {
  int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  int runnable = 0, all = 0;
  return std::sscanf(text, "%*s %*s %*s %d/%d", &runnable, &all) == 2 ? runnable : -1;
}

}  // namespace

bool SpinWait::spareCore() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  const int cpus = CPU_COUNT(&set);
  const int runnable = runnableTasks();
  // The count includes this thread, and the peer too while it spins for
  // this thread's next packet (as it does within a burst of requests):
  // beyond that, someone would have to wait for a core.
  return cpus > 1 && runnable > 0 && runnable <= cpus;
}

bool SpinWait::shouldSpin(int64_t nowNs) {
  if (budgetNs_ <= 0) return false;
  if (skip_ > 0) {
    --skip_;
    return false;
  }
  if (sampledAtNs_ < 0 || nowNs - sampledAtNs_ >= kSampleEveryNs) {
    spare_ = spareCore();
    sampledAtNs_ = nowNs;
  }
  return spare_;
}

void SpinWait::hit() { backoff_ = std::max<uint32_t>(1, backoff_ / 2); }

void SpinWait::miss() {
  skip_ = backoff_;
  backoff_ = std::min(backoff_ * 2, kMaxBackoff);
}

}  // namespace audiowire
