/*
 * Checks that mach_absolute_time counts in CLOCK_MONOTONIC nanoseconds, and that a scripted source
 * can replace it until passing null brings the real clock back.
 */
#include <mach/mach_time.h>

#include <gtest/gtest.h>

#include <ctime>

namespace {

uint64_t scriptedNow = 0;
uint64_t scriptedClock() { return scriptedNow; }

TEST(HostClock, TicksAreMonotonicNanoseconds) {
  mach_timebase_info_data_t timebase{0, 0};
  ASSERT_EQ(mach_timebase_info(&timebase), KERN_SUCCESS);
  EXPECT_EQ(timebase.numer, 1u);
  EXPECT_EQ(timebase.denom, 1u);
  EXPECT_EQ(mach_timebase_info(nullptr), KERN_INVALID_ARGUMENT);

  timespec ts;
  // Read ahead of the ticks, so that it is a lower bound for them; 2 s and 5 ns become 2000000005.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t before = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  const uint64_t a = mach_absolute_time();
  const uint64_t b = mach_absolute_time();
  EXPECT_GE(a, before);  // same clock as CLOCK_MONOTONIC, in nanoseconds
  EXPECT_LT(a - before, 1000000000u);
  EXPECT_GE(b, a);
}

TEST(HostClock, TestHookReplacesAndRestoresTheSource) {
  scriptedNow = 42;
  EXPECT_EQ(orvane_set_host_clock_source(scriptedClock), nullptr);
  EXPECT_EQ(mach_absolute_time(), 42u);
  scriptedNow = 7;  // a scripted clock may do what the real one never does
  EXPECT_EQ(mach_absolute_time(), 7u);
  EXPECT_EQ(orvane_set_host_clock_source(nullptr), &scriptedClock);
  // scriptedNow is still 7 here, so a script left in place would fail this.
  EXPECT_GT(mach_absolute_time(), 1000u);
}

}  // namespace
