#include "CompositorWait.h"

#include <time.h>

#include <algorithm>
#include <utility>

namespace desktop {
namespace {

std::int64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

CompositorWait::CompositorWait(Attempt open, Opened opened)
    : open_(std::move(open)), opened_(std::move(opened)), startMs_(nowMs()), nextMs_(startMs_ + kRetryMs) {}

std::vector<LoopWatch> CompositorWait::watches() {
  // No descriptor of its own: the loop runs service before every wait, and
  // timeoutMs wakes it for the next attempt.
  return {{-1, [this] { attempt(); }, [this] { return untilNextMs(); }}};
}

int CompositorWait::untilNextMs() const {
  if (done_) return -1;
  return int(std::max<std::int64_t>(0, nextMs_ - nowMs()));
}

void CompositorWait::attempt() {
  std::int64_t now = nowMs();
  if (done_ || now < nextMs_) return;
  std::string error;
  std::unique_ptr<Backend> backend = open_(error);
  // Measured from the end of the attempt: one that waits on a compositor
  // that is starting takes no more turns than one that fails at once.
  now = nowMs();
  nextMs_ = now + (now - startMs_ < kQuickWaitMs ? kRetryMs : kSlowRetryMs);
  if (!backend) return;
  done_ = true;
  opened_(std::move(backend));
}

}  // namespace desktop
