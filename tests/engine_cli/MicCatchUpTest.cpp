// play-mic's catch-up rule against simulated writers and devices: a late
// write or a device stall costs latency only for some seconds, a device
// clock that drifts from the writer's costs none, nothing is ever cut (the
// rule squeezes, at most a hundredth of a buffer at a time, and skips only
// silence), and a writer's deliberate lead, jitter or a slow start is kept.
#include "MicCatchUp.h"
#include "MicFeed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr int64_t kBuffer = 960;  // 10 ms of mono 16-bit at 48000 Hz
constexpr int64_t kFrame = 2;

struct Scenario {
  const char* name;
  int64_t leadMs;          // how far ahead of real time the writer writes
  int64_t writerStartMs;   // nothing is written before
  int64_t lateAtMs;        // the writes due from then on wait lateMs (0: none)
  int64_t lateMs;
  int64_t stallAtMs;       // the device stops for stallMs (0: none)
  int64_t stallMs;
  int64_t jitterMs;        // writes alternate on time and this late
  double devicePpm = 0;    // the device's clock this much slower than the writer's
  int64_t seconds = 10;
};

struct Outcome {
  int64_t squeezed = 0, skipped = 0;       // bytes
  std::vector<std::pair<double, int64_t>> backlog;  // (ms, bytes waiting after a callback, see run)
  int64_t backlogAt(double ms) const {
    for (const auto& [t, b] : backlog)
      if (t >= ms) return b;
    return backlog.back().second;
  }
  int64_t mostAfter(double ms) const {
    int64_t most = 0;
    for (const auto& [t, b] : backlog)
      if (t >= ms) most = std::max(most, b);
    return most;
  }
};

// The writer writes a buffer every 10 ms of its clock; the device takes one
// every 10 ms of its own. Each callback takes a buffer (and the frames the
// rule squeezes into it), pads the rest. With `silent`, every buffer is
// silence, which the rule may skip.
Outcome run(const Scenario& s, bool silent = false) {
  MicCatchUp rule(kBuffer, kFrame);
  Outcome out;
  int64_t written = 0, taken = 0;  // bytes
  int64_t nextWrite = 0;           // index of the next 10 ms chunk
  double lastWriteMs = -1, intervalMs = 0;
  const double periodMs = 10.0 * (1.0 + s.devicePpm * 1e-6);
  for (int64_t k = 0;; ++k) {
    const double t = 5.0 + static_cast<double>(k) * periodMs;
    if (t > s.seconds * 1000.0) break;
    // Writes due by now (chunk k is due at k*10 - lead, plus lateness).
    for (;;) {
      int64_t due = nextWrite * 10 - s.leadMs + (nextWrite % 2 ? s.jitterMs : 0);
      if (s.lateMs && due >= s.lateAtMs && due < s.lateAtMs + s.lateMs) due = s.lateAtMs + s.lateMs;
      due = std::max(due, s.writerStartMs);
      if (static_cast<double>(due) > t) break;
      written += kBuffer;
      ++nextWrite;
      intervalMs = lastWriteMs < 0 ? 0 : static_cast<double>(due) - lastWriteMs;
      lastWriteMs = static_cast<double>(due);
    }
    if (s.stallMs && t >= s.stallAtMs && t < s.stallAtMs + s.stallMs) continue;  // the device stands still
    int64_t available = written - taken;
    const double since = lastWriteMs < 0 ? 0 : std::min(t - lastWriteMs, intervalMs);
    const auto produced = static_cast<int64_t>(since * kBuffer / 10);
    const MicCatchUp::Take take = rule.beforeTake(available, produced);
    EXPECT_LE(take.squeezeFrames, MicCatchUp::maxSqueezeFrames(kBuffer / kFrame)) << s.name << " at " << t;
    EXPECT_EQ(take.skipSilence % kBuffer, 0) << s.name << " at " << t;
    int64_t got = std::min(available, kBuffer);
    taken += got;
    if (silent && got == kBuffer) {
      const int64_t skip = std::min(take.skipSilence, (available - got) / kBuffer * kBuffer);
      taken += skip;
      out.skipped += skip;
      rule.skippedSilence(skip);
    }
    // As the callback: only what is there after a skip (a skip pays more).
    if (const int64_t squeeze = std::min(take.squeezeFrames * kFrame, written - taken); squeeze > 0 && got == kBuffer) {
      EXPECT_TRUE(out.skipped || squeeze == take.squeezeFrames * kFrame) << s.name << " at " << t;
      taken += squeeze;
      out.squeezed += squeeze;
    }
    // What waits, counting what the writer has produced but not yet handed
    // over: the latency a listener hears, without the jumps of whole chunks.
    out.backlog.emplace_back(t, written - taken + produced);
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
  };
  for (const Scenario& s : cases) {
    const Outcome o = run(s);
    EXPECT_EQ(o.squeezed, 0) << s.name;
  }
}

TEST(MicCatchUp, LatenessAndStallsAreSqueezedOutAtEightMillisecondsASecond) {
  struct Case {
    Scenario s;
    int64_t extraMs;  // what the event left waiting
  };
  const Case cases[] = {
      {{"a write 20 ms late", 0, 0, 5000, 20, 0, 0, 0, 0, 40}, 20},
      {{"writes held back 60 ms", 0, 0, 5000, 60, 0, 0, 0, 0, 40}, 60},
      {{"a write 20 ms late, writer 100 ms ahead", 100, 0, 5000, 120, 0, 0, 0, 0, 40}, 20},
      {{"a device stall of 50 ms", 0, 0, 0, 0, 5000, 50, 0, 0, 40}, 50},
      {{"a device stall of 200 ms, writer 100 ms ahead", 100, 0, 0, 0, 5000, 200, 0, 0, 60}, 200},
  };
  for (const Case& c : cases) {
    const Scenario& s = c.s;
    const Outcome o = run(s);
    EXPECT_GT(o.squeezed, 0) << s.name;
    // Within 5 ms of before once a second's window has seen it and 8 ms a
    // second have been squeezed out (and a frame every 40 ms below half a
    // buffer), and it stays there.
    const double back = 5000 + (s.lateMs + s.stallMs) + 2000 + c.extraMs * 1000.0 / 8 + 10000;
    ASSERT_LT(back, s.seconds * 1000.0) << s.name;
    EXPECT_LE(o.mostAfter(back) - o.backlogAt(4005), 5 * 96) << s.name;
    // Never squeezed faster than a hundredth: 4 frames a callback at most.
    EXPECT_LE(o.squeezed, (s.seconds * 100) * 4 * kFrame) << s.name;
  }
}

TEST(MicCatchUp, StallsInSilenceAreSkippedAtOnce) {
  const Outcome o = run({"a device stall of 200 ms in silence", 0, 0, 0, 0, 5000, 200, 0, 0, 10}, true);
  EXPECT_GT(o.skipped, 0);
  EXPECT_LE(o.mostAfter(5200 + 2000) - o.backlogAt(4005), 5 * 96);
}

TEST(MicCatchUp, ClockDriftIsSqueezedOutWithoutDrops) {
  // 500 ppm is 30 ms a minute; clocks drift less.
  const Scenario cases[] = {
      {"device 250 ppm slow", 0, 0, 0, 0, 0, 0, 0, 250, 60},
      {"device 500 ppm slow", 0, 0, 0, 0, 0, 0, 0, 500, 60},
      {"device 500 ppm slow, writer 100 ms ahead", 100, 0, 0, 0, 0, 0, 0, 500, 60},
      {"device 500 ppm slow, writer late once", 0, 0, 20000, 20, 0, 0, 0, 500, 60},
  };
  for (const Scenario& s : cases) {
    const Outcome o = run(s);
    EXPECT_GT(o.squeezed, 0) << s.name;
    // Within 5 ms (240 frames) of where it stood after the first seconds,
    // from 6 s after a late write on.
    EXPECT_LE(o.mostAfter(s.lateMs ? s.lateAtMs + 6000 : 3000) - o.backlogAt(2000), 5 * 96) << s.name;
  }
  // A device faster than the writer leaves nothing to squeeze.
  EXPECT_EQ(run({"device 500 ppm fast", 0, 0, 0, 0, 0, 0, 0, -500, 30}).squeezed, 0);
}

TEST(MicCatchUp, SqueezedBufferRunsOnWithoutAStep) {
  // A ramp of 481 frames squeezed into 480 is still a ramp from the first
  // frame to the extra one; two channels stay apart.
  constexpr int64_t kFrames = 480;
  std::vector<int16_t> audio(kFrames * 2);
  for (int64_t i = 0; i < kFrames; ++i) {
    audio[i * 2] = static_cast<int16_t>(i * 10);
    audio[i * 2 + 1] = static_cast<int16_t>(-i * 10);
  }
  const int16_t extra[2] = {static_cast<int16_t>(kFrames * 10), static_cast<int16_t>(-kFrames * 10)};
  squeezeFrame(audio.data(), extra, kFrames, 2);
  // (and below: four frames more, the most the rule squeezes)
  EXPECT_EQ(audio[0], 0);
  EXPECT_EQ(audio[(kFrames - 1) * 2], kFrames * 10);
  EXPECT_EQ(audio[(kFrames - 1) * 2 + 1], -kFrames * 10);
  for (int64_t i = 1; i < kFrames; ++i) {
    const int step = audio[i * 2] - audio[(i - 1) * 2];
    EXPECT_TRUE(step == 10 || step == 11) << i;
    EXPECT_EQ(audio[i * 2 + 1], -audio[i * 2]) << i;
  }
}

TEST(MicCatchUp, FourFramesSqueezedIntoABufferStayARamp) {
  constexpr int64_t kFrames = 480, kExtra = 4;
  std::vector<int16_t> audio(kFrames);
  for (int64_t i = 0; i < kFrames; ++i) audio[i] = static_cast<int16_t>(i * 8);
  int16_t extra[kExtra];
  for (int64_t i = 0; i < kExtra; ++i) extra[i] = static_cast<int16_t>((kFrames + i) * 8);
  squeezeFrames(audio.data(), extra, kFrames, kExtra, 1);
  EXPECT_EQ(audio[0], 0);
  EXPECT_EQ(audio[kFrames - 1], (kFrames + kExtra - 1) * 8);
  for (int64_t i = 1; i < kFrames; ++i) {
    const int step = audio[i] - audio[i - 1];
    EXPECT_TRUE(step == 8 || step == 9) << i;
  }
}

TEST(MicCatchUp, SilenceIsBelowTheLevel) {
  std::vector<int16_t> quiet(480, 0);
  quiet[7] = kSilenceLevel;
  quiet[9] = -kSilenceLevel;
  EXPECT_TRUE(isSilent(quiet.data(), 480));
  quiet[100] = kSilenceLevel + 1;
  EXPECT_FALSE(isSilent(quiet.data(), 480));
}

}  // namespace
