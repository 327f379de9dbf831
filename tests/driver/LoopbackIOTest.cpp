// The loopback ring, IO client count and zero time stamps, driven through
// the interface table against a scripted host clock.
#include "DriverFixture.h"

#include <cmath>
#include <limits>

namespace drivertest {
namespace {

// The ring tests play the host: they start IO, write numbered frames at chosen sample times, read
// a window back and check where silence ends and audio begins. writeUpTo fills the ring as a run
// of cycles would, and shapeOf reduces a read to three counts that are easy to compare. The time
// stamp tests move gFakeNow by hand and compare the result with the anchor taken at the first
// start. Several tests also look at the driver's globals directly, to see the ring, the end of the
// last write and the client count.
void startIO() { table().StartIO(driverRef(), kDeviceObjectID, 1); }
void stopIO() { table().StopIO(driverRef(), kDeviceObjectID, 1); }

struct ZeroTimeStamp {
  Float64 sampleTime;
  UInt64 hostTime;
  UInt64 seed;
};
ZeroTimeStamp zeroTimeStamp() {
  // The -1 start value cannot pass for a real stamp, so a call that leaves sampleTime alone shows
  // up in the comparison.
  ZeroTimeStamp z{-1, 0, 0};
  EXPECT_EQ(table().GetZeroTimeStamp(driverRef(), kDeviceObjectID, 1, &z.sampleTime, &z.hostTime, &z.seed), 0);
  return z;
}

Float64 periodTicks() { return gHostTicksPerFrame * kRingFrames; }

// Writes numbered frames [0, end) in cycles of 512 (the last one shorter).
void writeUpTo(UInt64 end) {
  // For an end of 50152 this makes 97 full cycles up to 49664 and a last one of 488 frames.
  for (UInt64 t = 0; t < end; t += 512) {
    const UInt32 n = static_cast<UInt32>(std::min<UInt64>(512, end - t));
    writeMix(t, numberedFrames(t, n));
  }
}

// Counts how the frames of a read split into silence and audio, and checks
// that every audio frame is the numbered frame of its sample time, scaled.
struct ReadShape {
  UInt32 leadingSilence = 0;
  UInt32 audio = 0;
  UInt32 trailingSilence = 0;
  bool other = false;  // a frame that is neither silence nor the right audio
};
// Expects silence, then audio, then silence. Audio that resumes after trailing silence sets other,
// so a hole in the middle is caught. A fully silent read counts as leading silence, also for a
// gain of 0, where silent and audio are both true and the first branch wins.
ReadShape shapeOf(const std::vector<Float32>& frames, UInt64 firstFrame, Float32 gain = 1.0f) {
  ReadShape shape;
  const UInt32 count = static_cast<UInt32>(frames.size() / 2);
  for (UInt32 k = 0; k < count; ++k) {
    const bool silent = frames[k * 2] == 0.0f && frames[k * 2 + 1] == 0.0f;
    const bool audio = frames[k * 2] == gain * numberedSample(firstFrame + k, 0) &&
                       frames[k * 2 + 1] == gain * numberedSample(firstFrame + k, 1);
    if (silent && shape.audio == 0) {
      shape.leadingSilence++;
    } else if (audio && shape.trailingSilence == 0) {
      shape.audio++;
    } else if (silent) {
      shape.trailingSilence++;
    } else {
      shape.other = true;
    }
  }
  return shape;
}

TEST_F(DriverTest, ReadBeforeAnyWriteIsSilence) {
  startIO();
  const ReadShape shape = shapeOf(readInput(0, 512), 0);
  EXPECT_EQ(shape.leadingSilence, 512u);
  EXPECT_FALSE(shape.other);
}

TEST_F(DriverTest, WriteWrapsAtTheEndOfTheRing) {
  startIO();
  // The write starts at slot 16000: 384 frames fill the ring to its end and the other 128 go to
  // slots 0 to 127. The end position is kept as an absolute frame, 16512, not as a slot.
  const UInt64 t = kRingFrames - 384;
  writeMix(t, numberedFrames(t, 512));
  EXPECT_EQ(gLastWriteEndFrame, kRingFrames + 128u);
  EXPECT_EQ(gRingBuffer[(kRingFrames - 384) * 2], numberedSample(t, 0));
  EXPECT_EQ(gRingBuffer[(kRingFrames - 1) * 2 + 1], numberedSample(t + 383, 1));
  EXPECT_EQ(gRingBuffer[0], numberedSample(t + 384, 0));
  EXPECT_EQ(gRingBuffer[127 * 2 + 1], numberedSample(t + 511, 1));
  EXPECT_EQ(gRingBuffer[128 * 2], 0.0f);

  const ReadShape shape = shapeOf(readInput(static_cast<Float64>(t), 512), t);
  EXPECT_EQ(shape.audio, 512u);
  EXPECT_FALSE(shape.other);
}

TEST_F(DriverTest, ReadWindowsAroundTheWrittenEnd) {
  startIO();
  // The end is frame 50152, so the ring keeps frames 33768 up to 50151 and earlier ones have been
  // overwritten.
  const UInt64 end = 3 * kRingFrames + 1000;
  writeUpTo(end);
  ASSERT_EQ(gLastWriteEndFrame, end);
  struct WindowCase {
    const char* what;
    UInt64 start;
    UInt32 frames;
    ReadShape expected;
  };
  // Expected counts are leading silence, audio and trailing silence, and they add up to the frames
  // asked for. A read of 4096 from frame 30152 meets 3616 lost frames and then 480 kept ones.
  const WindowCase cases[] = {
      {"running into the unwritten", end - 100, 256, {0, 100, 156}},
      {"starting in the overwritten", end - kRingFrames - 3616, 4096, {3616, 480, 0}},
      {"exactly the oldest frame kept", end - kRingFrames, 1, {0, 1, 0}},
      {"one before the oldest", end - kRingFrames - 1, 1, {1, 0, 0}},
      {"the whole ring", end - kRingFrames, kRingFrames, {0, kRingFrames, 0}},
      {"at the end", end, 512, {512, 0, 0}},
      {"far behind", 0, 512, {512, 0, 0}},
      {"longer than the ring", end - kRingFrames - 10, kRingFrames + 20, {10, kRingFrames, 10}},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ReadShape shape = shapeOf(readInput(static_cast<Float64>(c.start), c.frames), c.start);
    EXPECT_FALSE(shape.other);
    EXPECT_EQ(shape.leadingSilence, c.expected.leadingSilence);
    EXPECT_EQ(shape.audio, c.expected.audio);
    EXPECT_EQ(shape.trailingSilence, c.expected.trailingSilence);
  }
}

TEST_F(DriverTest, WriteLongerThanTheRingKeepsItsNewestFrames) {
  startIO();
  // Frames 100 to 20099 do not fit in 16384 slots, so the first 3616 are lost and the oldest one
  // left is 3716.
  writeMix(100, numberedFrames(100, 20000));
  EXPECT_EQ(gLastWriteEndFrame, 20100u);
  const UInt64 oldest = 20100 - kRingFrames;
  const ReadShape shape = shapeOf(readInput(static_cast<Float64>(oldest), kRingFrames), oldest);
  EXPECT_EQ(shape.audio, kRingFrames);
  EXPECT_FALSE(shape.other);
}

TEST_F(DriverTest, InputGainScalesOrSilences) {
  struct GainCase {
    Float32 volume;
    UInt32 mute;
    Float32 expectedGain;  // 0: silence
  };
  // The cut-off to silence lies at or above 0.0001 and below 0.0002, and mute wins over the
  // volume.
  const GainCase cases[] = {
      {1.0f, 0, 1.0f}, {0.5f, 0, 0.5f}, {0.25f, 0, 0.25f}, {0.0002f, 0, 0.0002f},
      {0.0001f, 0, 0}, {0.0f, 0, 0},    {1.0f, 1, 0},      {0.5f, 1, 0},
  };
  startIO();
  writeMix(0, numberedFrames(0, 512));
  for (const GainCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.volume) + (c.mute ? " muted" : ""));
    gInputVolumeScalar = c.volume;
    gInputMute = c.mute;
    const ReadShape shape = shapeOf(readInput(0, 512), 0, c.expectedGain);
    EXPECT_FALSE(shape.other);
    EXPECT_EQ(c.expectedGain == 0 ? shape.leadingSilence : shape.audio, 512u);
  }
  // The output side applies neither: the ring holds what was written.
  EXPECT_EQ(gRingBuffer[2], numberedSample(1, 0));
}

TEST_F(DriverTest, CyclesWithoutUsableTimeOrBufferDoNothing) {
  startIO();
  const Float64 nan = std::numeric_limits<Float64>::quiet_NaN();
  std::vector<Float32> frames = numberedFrames(0, 64);
  // Negative, NaN and infinite times name no frame, and 1e300 is far beyond what a 64-bit frame
  // number can hold.
  for (Float64 bad : {-1.0, -0.5, nan, -std::numeric_limits<Float64>::infinity(),
                      std::numeric_limits<Float64>::infinity(), 1e300}) {
    SCOPED_TRACE(bad);
    const auto cycle = cycleAt(bad, bad);
    table().DoIOOperation(driverRef(), kDeviceObjectID, kOutputStreamObjectID, 0,
                          kAudioServerPlugInIOOperationWriteMix, 64, &cycle, frames.data(), nullptr);
    EXPECT_EQ(gLastWriteEndFrame, 0u);
    // readInput fills its buffer with -777 first, so 64 silent frames mean the driver wrote zeros
    // itself.
    EXPECT_EQ(shapeOf(readInput(bad, 64), 0).leadingSilence, 64u);
  }
  writeMix(0, frames);
  // A read without cycle information is silence; a write without it is nothing.
  std::vector<Float32> out(128, -1.0f);
  EXPECT_EQ(table().DoIOOperation(driverRef(), kDeviceObjectID, kInputStreamObjectID, 0,
                                  kAudioServerPlugInIOOperationReadInput, 64, nullptr, out.data(), nullptr),
            0);
  EXPECT_EQ(shapeOf(out, 0).leadingSilence, 64u);
  std::vector<Float32> other = numberedFrames(500, 64);
  table().DoIOOperation(driverRef(), kDeviceObjectID, kOutputStreamObjectID, 0, kAudioServerPlugInIOOperationWriteMix,
                        64, nullptr, other.data(), nullptr);
  // Zero frames or no buffer: the caller's memory is left alone.
  const auto cycle = cycleAt(0, 0);
  std::fill(out.begin(), out.end(), -1.0f);
  table().DoIOOperation(driverRef(), kDeviceObjectID, kInputStreamObjectID, 0, kAudioServerPlugInIOOperationReadInput,
                        0, &cycle, out.data(), nullptr);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(table().DoIOOperation(driverRef(), kDeviceObjectID, kInputStreamObjectID, 0,
                                  kAudioServerPlugInIOOperationReadInput, 64, &cycle, nullptr, nullptr),
            0);
  // Operations other than write-mix and read-input touch nothing.
  for (UInt32 op : {UInt32{kAudioServerPlugInIOOperationMixOutput}, UInt32{kAudioServerPlugInIOOperationConvertInput}, 0u}) {
    table().DoIOOperation(driverRef(), kDeviceObjectID, kInputStreamObjectID, 0, op, 64, &cycle, out.data(), nullptr);
    EXPECT_EQ(out[0], -1.0f);
  }
  // Still 64: the write of frames 500 to 563 without cycle information neither moved the end nor
  // replaced a frame.
  EXPECT_EQ(gLastWriteEndFrame, 64u);
  EXPECT_EQ(shapeOf(readInput(0, 64), 0).audio, 64u);
}

TEST_F(DriverTest, WillDoOnlyWriteMixAndReadInputInPlace) {
  const UInt32 ops[] = {'thrd', 'cycl', 'read', 'cinp', 'pinp', 'pout', 'mixo', 'pmix', 'cmix', 'rite', 0};
  for (UInt32 op : ops) {
    Boolean willDo = 7, inPlace = 7;
    EXPECT_EQ(table().WillDoIOOperation(driverRef(), kDeviceObjectID, 1, op, &willDo, &inPlace), 0);
    EXPECT_EQ(willDo, op == 'read' || op == 'rite') << op;
    EXPECT_EQ(inPlace, 1);
  }
  AudioServerPlugInIOCycleInfo cycle{};
  EXPECT_EQ(table().BeginIOOperation(driverRef(), kDeviceObjectID, 1, 'read', 512, &cycle), 0);
  EXPECT_EQ(table().EndIOOperation(driverRef(), kDeviceObjectID, 1, 'read', 512, &cycle), 0);
}

TEST_F(DriverTest, OnlyTheFirstStartAndLastStopResetTheTimeline) {
  EXPECT_EQ(table().StopIO(driverRef(), kDeviceObjectID, 1), 0);  // nobody started
  EXPECT_EQ(gIOClientCount, 0u);

  // The fixture does not set the seed, so only its change from here on is compared.
  const UInt64 seed = gTimelineSeed;
  gFakeNow = 5'000'000'000;
  startIO();
  EXPECT_EQ(gAnchorHostTime, 5'000'000'000u);
  EXPECT_EQ(gTimelineSeed, seed + 1);
  writeMix(0, numberedFrames(0, 512));

  gFakeNow = 6'000'000'000;
  startIO();  // a second client only counts
  EXPECT_EQ(gIOClientCount, 2u);
  EXPECT_EQ(gAnchorHostTime, 5'000'000'000u);
  EXPECT_EQ(gTimelineSeed, seed + 1);
  stopIO();
  EXPECT_EQ(shapeOf(readInput(0, 512), 0).audio, 512u);

  stopIO();  // the last one clears the ring, keeps anchor and seed
  EXPECT_EQ(gIOClientCount, 0u);
  EXPECT_EQ(gLastWriteEndFrame, 0u);
  EXPECT_EQ(gRingBuffer[2], 0.0f);
  EXPECT_EQ(gAnchorHostTime, 5'000'000'000u);

  gFakeNow = 9'000'000'000;
  startIO();
  const ZeroTimeStamp z = zeroTimeStamp();
  EXPECT_EQ(z.seed, seed + 2);
  EXPECT_EQ(z.sampleTime, 0.0);
  EXPECT_EQ(z.hostTime, 9'000'000'000u);
  // Frames written before the stop carry the same sample times as the new timeline, so an
  // uncleared ring would give old audio here.
  EXPECT_EQ(shapeOf(readInput(0, 512), 0).leadingSilence, 512u);
}

TEST_F(DriverTest, ZeroTimeStampsAdvanceInWholePeriods) {
  gFakeNow = 2'000'000'000;
  startIO();
  const UInt64 anchor = gAnchorHostTime;
  const Float64 period = periodTicks();
  ASSERT_GT(period, 0.0);
  struct StampCase {
    Float64 periodsAfter;
    Float64 sampleTime;
    UInt64 periods;
  };
  // Sample times move by whole rings: 1.5 periods after the anchor gives 16384, not 24576. With
  // exactly 2.0, rounding down to whole ticks could land just short of the boundary; 2.0001 lies
  // clear of it.
  const StampCase cases[] = {{0.0, 0, 0}, {0.999, 0, 0}, {1.5, 16384, 1}, {2.0001, 32768, 2}, {100.25, 1638400, 100}};
  for (const StampCase& c : cases) {
    SCOPED_TRACE(c.periodsAfter);
    gFakeNow = anchor + static_cast<UInt64>(c.periodsAfter * period);
    const ZeroTimeStamp z = zeroTimeStamp();
    EXPECT_EQ(z.sampleTime, c.sampleTime);
    // The host time is the anchor plus a product rounded down once; adding up rounded periods
    // could drift by up to a tick per period.
    EXPECT_EQ(z.hostTime, anchor + static_cast<UInt64>(period * static_cast<Float64>(c.periods)));
    EXPECT_EQ(z.seed, gTimelineSeed);
  }
  // A clock reading before the anchor counts as the anchor itself.
  gFakeNow = anchor - 1000;
  EXPECT_EQ(zeroTimeStamp().sampleTime, 0.0);
  EXPECT_EQ(zeroTimeStamp().hostTime, anchor);
}

TEST_F(DriverTest, RateChangeStretchesThePeriodButKeepsTheTimeline) {
  gFakeNow = 2'000'000'000;
  startIO();
  const UInt64 anchor = gAnchorHostTime;
  const UInt64 seed = gTimelineSeed;
  writeMix(0, numberedFrames(0, 512));
  gFakeNow = anchor + static_cast<UInt64>(10.5 * periodTicks());
  const UInt64 period48 = zeroTimeStamp().hostTime - anchor;

  table().PerformDeviceConfigurationChange(driverRef(), kDeviceObjectID, 44100, nullptr);
  // The clock must move on with the longer period. 10.5 periods at 48000 are only about 9.65 at
  // 44100, which would give 9 whole periods instead of 10.
  gFakeNow = anchor + static_cast<UInt64>(10.5 * periodTicks());
  const ZeroTimeStamp z = zeroTimeStamp();
  EXPECT_EQ(z.sampleTime, 10.0 * kRingFrames);
  EXPECT_NEAR(static_cast<double>(z.hostTime - anchor) / static_cast<double>(period48), 48000.0 / 44100.0, 1e-9);
  EXPECT_EQ(z.seed, seed);
  EXPECT_EQ(gAnchorHostTime, anchor);
  EXPECT_EQ(shapeOf(readInput(0, 512), 0).audio, 512u);  // the ring survives too
}

TEST_F(DriverTest, ZeroTimeStampBeforeInitializeStaysAtTheAnchor) {
  // With no tick rate the period is 0, so no count of periods can be worked out. The next SetUp
  // works the rate out again.
  gHostTicksPerFrame = 0.0;  // as between load and Initialize
  gFakeNow = 50'000'000'000;
  const ZeroTimeStamp z = zeroTimeStamp();
  EXPECT_EQ(z.sampleTime, 0.0);
  EXPECT_EQ(z.hostTime, gAnchorHostTime);
}

}  // namespace
}  // namespace drivertest
