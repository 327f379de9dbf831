/*
 * Keeps a count of fetches under way and answers state from it first, then from whether one ended
 * whole, then from the change count.
 */
#include "FetchWatch.h"

#include <time.h>

namespace desktop {

bool FetchWatch::start(std::int64_t watched, bool held) {
  watching_ = held;
  watched_ = watched;
  underWay_ = 0;
  fetched_ = false;
  return watching_;
}

void FetchWatch::fetchEnded(bool whole) {
  // Broken transfers leave the count too, or state would keep answering fetching.
  --underWay_;
  if (!whole) return;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  fetched_ = true;
  lastFetchEndMs_ = std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

FetchState FetchWatch::state(std::int64_t current, std::int64_t& lastFetchEndMs) const {
  if (!watching_) return FetchState::none;
  if (underWay_ > 0) return FetchState::fetching;
  // Contents replaced after a whole fetch still answer fetched.
  if (fetched_) {
    lastFetchEndMs = lastFetchEndMs_;
    return FetchState::fetched;
  }
  return current == watched_ ? FetchState::none : FetchState::replaced;
}

}  // namespace desktop
