// play-mic's catch-up rule against simulated writers: a late write costs
// latency only for a couple of seconds, and a writer's deliberate lead,
// jitter or a slow start is never dropped.
#include "MicCatchUp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr int64_t kBuffer = 960;  // 10 ms of mono 16-bit at 48000 Hz

struct Scenario {
  const char* name;
  int64_t leadMs;          // how far ahead of real time the writer writes
  int64_t writerStartMs;   // nothing is written before
  int64_t lateAtMs;        // the writes due from then on wait lateMs (0: none)
  int64_t lateMs;
  int64_t stallAtMs;       // the device stops for stallMs (0: none)
  int64_t stallMs;
  int64_t jitterMs;        // writes alternate on time and this late
};

struct Outcome {
  int64_t dropped = 0;
  int64_t backlogAt4s = 0, backlogAt8s = 0, backlogAt10s = 0;  // bytes waiting after a callback
};

// 10 s: the writer writes a buffer every 10 ms, the device takes one every
// 10 ms; each callback drops what the rule says, takes a buffer, pads the rest.
Outcome run(const Scenario& s) {
  MicCatchUp rule(kBuffer, 2);
  Outcome out;
  int64_t written = 0, taken = 0;  // bytes
  int64_t nextWrite = 0;           // index of the next 10 ms chunk
  for (int64_t t = 0; t <= 10000; ++t) {  // one step a millisecond
    // Writes due by now (chunk k is due at k*10 - lead, plus lateness).
    for (;;) {
      int64_t due = nextWrite * 10 - s.leadMs + (nextWrite % 2 ? s.jitterMs : 0);
      if (s.lateMs && due >= s.lateAtMs && due < s.lateAtMs + s.lateMs) due = s.lateAtMs + s.lateMs;
      due = std::max(due, s.writerStartMs);
      if (due > t) break;
      written += kBuffer;
      ++nextWrite;
    }
    const bool stalled = s.stallMs && t >= s.stallAtMs && t < s.stallAtMs + s.stallMs;
    if (t % 10 == 5 && !stalled) {
      int64_t available = written - taken;
      const int64_t drop = rule.beforeTake(available);
      EXPECT_LE(drop, std::max<int64_t>(available - kBuffer, 0)) << s.name << " at " << t;
      taken += drop;
      out.dropped += drop;
      available -= drop;
      const int64_t got = std::min(available, kBuffer);
      taken += got;
      rule.padded(kBuffer - got);
      const int64_t backlog = written - taken;
      if (t == 4005) out.backlogAt4s = backlog;
      if (t == 7995) out.backlogAt8s = backlog;
      if (t == 9995) out.backlogAt10s = backlog;
    }
  }
  return out;
}

TEST(MicCatchUp, LeadsJitterAndSlowStartsAreKept) {
  const Scenario cases[] = {
      {"on time", 0, 0, 0, 0, 0, 0, 0},
      {"100 ms ahead", 100, 0, 0, 0, 0, 0, 0},
      {"100 ms ahead, 30 ms jitter", 100, 0, 0, 0, 0, 0, 30},
      {"starts after a second", 0, 1000, 0, 0, 0, 0, 0},
      {"ahead, late by less than its lead", 100, 0, 5000, 60, 0, 0, 0},
      // A stall of the device is not the writer's lateness: left as it is.
      {"a device stall of 50 ms", 0, 0, 0, 0, 5000, 50, 0},
  };
  for (const Scenario& s : cases) EXPECT_EQ(run(s).dropped, 0) << s.name;
}

TEST(MicCatchUp, LatenessIsCaughtUpWithinTwoSeconds) {
  const Scenario cases[] = {
      {"a write 20 ms late", 0, 0, 5000, 20, 0, 0, 0},
      {"writes held back 60 ms", 0, 0, 5000, 60, 0, 0, 0},
      {"a write 20 ms late, writer 100 ms ahead", 100, 0, 5000, 120, 0, 0, 0},
  };
  for (const Scenario& s : cases) {
    const Outcome o = run(s);
    EXPECT_GT(o.dropped, 0) << s.name;
    // Back where it was before, 3 s after the event at the latest.
    EXPECT_LE(o.backlogAt8s, o.backlogAt4s) << s.name;
    EXPECT_EQ(o.backlogAt10s, o.backlogAt8s) << s.name;
  }
}

}  // namespace
