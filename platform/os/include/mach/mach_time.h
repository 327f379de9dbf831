#pragma once
// The host clock: a monotonic tick counter and the ratio that turns ticks
// into nanoseconds. Here a tick is one nanosecond of CLOCK_MONOTONIC, so the
// timebase is always 1/1. Callers should still apply the timebase rather
// than rely on that.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int kern_return_t;
#ifndef KERN_SUCCESS
#define KERN_SUCCESS 0
#endif
#ifndef KERN_INVALID_ARGUMENT
#define KERN_INVALID_ARGUMENT 4
#endif

typedef struct mach_timebase_info_s {
  uint32_t numer;
  uint32_t denom;
} mach_timebase_info_data_t, *mach_timebase_info_t;

// Ticks since an arbitrary point before the process started; never goes back.
uint64_t mach_absolute_time(void);

// Fills in the tick-to-nanosecond ratio: nanoseconds = ticks * numer / denom.
// Returns KERN_INVALID_ARGUMENT for a null pointer, else KERN_SUCCESS.
kern_return_t mach_timebase_info(mach_timebase_info_t info);

// Test hook: replaces the source of mach_absolute_time() for the whole
// process (this copy of the library), so that code driven by the host clock
// (for example a device clock that derives its time stamps from it) can be
// run against a scripted clock. Pass NULL to go back to the real clock.
// Returns the source that was in effect before (NULL for the real clock).
// The swap is atomic; a reader on another thread sees the old or the new
// source, never a torn pointer. Not meant for production code.
typedef uint64_t (*orvane_host_clock_source)(void);
orvane_host_clock_source orvane_set_host_clock_source(orvane_host_clock_source source);

#ifdef __cplusplus
}
#endif
