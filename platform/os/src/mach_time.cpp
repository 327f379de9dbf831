/*
 * Implements the Mach time calls over CLOCK_MONOTONIC, unless a replacement source is installed in
 * the shared atomic pointer.
 */
#include <mach/mach_time.h>

#include <atomic>
#include <ctime>

namespace {
std::atomic<orvane_host_clock_source> gClockSource{nullptr};

uint64_t monotonicNanoseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

extern "C" uint64_t mach_absolute_time(void) {
  // Called on real-time IO threads: one atomic load and a vDSO clock read.
  if (orvane_host_clock_source source = gClockSource.load(std::memory_order_acquire)) return source();
  return monotonicNanoseconds();
}

extern "C" kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  if (info == nullptr) return KERN_INVALID_ARGUMENT;
  // The 1/1 ratio declares ticks to be nanoseconds, so an installed source must count nanoseconds
  // too.
  info->numer = 1;
  info->denom = 1;
  return KERN_SUCCESS;
}

extern "C" orvane_host_clock_source orvane_set_host_clock_source(orvane_host_clock_source source) {
  // Hands back the previous source so the caller can restore it; null returns to the monotonic
  // clock.
  return gClockSource.exchange(source, std::memory_order_acq_rel);
}
