#pragma once
// Shared set-up for the driver's in-process tests: a scripted host clock, a
// recording host, and a fixture that puts the driver's static state back to
// "just loaded and initialised" before each test.
#include "DriverInterface.h"
#include "DriverState.h"

#include <gtest/gtest.h>
#include <mach/mach_time.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace drivertest {

inline std::atomic<uint64_t> gFakeNow{1'000'000'000};
inline uint64_t fakeClock() { return gFakeNow.load(); }

// A host that records the configuration changes it is asked for and, when
// performImmediately is set, performs them at once as the server would.
struct RecordingHost {
  AudioServerPlugInHostInterface table{};
  std::atomic<int> requests{0};
  std::atomic<AudioObjectID> lastDevice{0};
  std::atomic<UInt64> lastAction{0};
  bool performImmediately = false;
};
inline RecordingHost gRecordingHost;

inline OSStatus recordConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action,
                                          void* info) {
  RecordingHost* recorder = &gRecordingHost;
  EXPECT_EQ(host, &recorder->table);
  recorder->requests += 1;
  recorder->lastDevice = device;
  recorder->lastAction = action;
  if (recorder->performImmediately) {
    (*driverRef())->PerformDeviceConfigurationChange(driverRef(), device, action, info);
  }
  return 0;
}

inline AudioServerPlugInDriverInterface& table() { return **driverRef(); }

inline AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

inline AudioServerPlugInIOCycleInfo cycleAt(Float64 inputTime, Float64 outputTime) {
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mInputTime.mSampleTime = inputTime;
  cycle.mOutputTime.mSampleTime = outputTime;
  return cycle;
}

// Interleaved stereo where every sample names its frame and channel, so a
// lost, doubled or shifted frame shows.
inline Float32 numberedSample(UInt64 frame, int channel) {
  return static_cast<Float32>(frame % 1000000) + (channel == 0 ? 0.25f : 0.5f);
}
inline std::vector<Float32> numberedFrames(UInt64 firstFrame, UInt32 count) {
  std::vector<Float32> frames(count * 2);
  for (UInt32 k = 0; k < count; ++k) {
    frames[k * 2] = numberedSample(firstFrame + k, 0);
    frames[k * 2 + 1] = numberedSample(firstFrame + k, 1);
  }
  return frames;
}

inline void writeMix(UInt64 outputTime, std::vector<Float32> frames) {
  const auto cycle = cycleAt(0, static_cast<Float64>(outputTime));
  table().DoIOOperation(driverRef(), kDeviceObjectID, kOutputStreamObjectID, 0,
                        kAudioServerPlugInIOOperationWriteMix, static_cast<UInt32>(frames.size() / 2), &cycle,
                        frames.data(), nullptr);
}

// Reads into a buffer pre-filled with a marker, so untouched frames show.
inline std::vector<Float32> readInput(Float64 inputTime, UInt32 count) {
  std::vector<Float32> frames(count * 2, -777.0f);
  const auto cycle = cycleAt(inputTime, 0);
  table().DoIOOperation(driverRef(), kDeviceObjectID, kInputStreamObjectID, 0, kAudioServerPlugInIOOperationReadInput,
                        count, &cycle, frames.data(), nullptr);
  return frames;
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvane_set_host_clock_source(fakeClock);
    gFakeNow = 1'000'000'000;
    while (gIOClientCount > 0) table().StopIO(driverRef(), kDeviceObjectID, 0);
    table().PerformDeviceConfigurationChange(driverRef(), kDeviceObjectID, 48000, nullptr);
    gInputVolumeScalar = 1.0f;
    gInputMute = 0;
    gRecordingHost.table = {};
    gRecordingHost.table.RequestDeviceConfigurationChange = recordConfigurationChange;
    gRecordingHost.requests = 0;
    gRecordingHost.lastAction = 0;
    gRecordingHost.lastDevice = 0;
    gRecordingHost.performImmediately = false;
    table().Initialize(driverRef(), &gRecordingHost.table);
  }
  void TearDown() override {
    while (gIOClientCount > 0) table().StopIO(driverRef(), kDeviceObjectID, 0);
    orvane_set_host_clock_source(nullptr);
  }
};

}  // namespace drivertest
