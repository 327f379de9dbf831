// Audio queues of the client library against a private server: format
// refusals, device binding, callback pace and time stamps, stopping or
// disposing from inside a callback, and a device whose cycle outlasts the
// buffers an owner keeps in flight.
#include "PrivateServer.h"

#include <AudioToolbox/AudioQueue.h>
#include <CoreFoundation/CFSupport.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* kWorld = R"({
  "devices": [
    {"name": "Pattern Mic", "uid": "pmic", "input": [2], "signal": "pattern"},
    {"name": "Speakers", "uid": "spk", "output": [2]}
  ]
})";

AudioStreamBasicDescription pcm16(double rate, UInt32 channels) {
  return {rate, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 2 * channels, 1,
          2 * channels, channels, 16, 0};
}

class AudioQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start(kWorld)); }
  PrivateServer server;
};

void ignoreOutput(void*, AudioQueueRef, AudioQueueBufferRef) {}

TEST(AudioQueueFormats, QueuesWithoutAUsableFormatAreRefused) {
  AudioStreamBasicDescription noChannels = pcm16(48000, 0), nanRate = pcm16(NAN, 1), negative = pcm16(-1, 1);
  AudioStreamBasicDescription bits24 = pcm16(48000, 1);
  bits24.mBitsPerChannel = 24;
  AudioStreamBasicDescription planar = pcm16(48000, 2);
  planar.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
  for (const AudioStreamBasicDescription* f : {&noChannels, &nanRate, &negative, &bits24, &planar}) {
    AudioQueueRef q = reinterpret_cast<AudioQueueRef>(1);
    EXPECT_EQ(AudioQueueNewOutput(f, ignoreOutput, nullptr, nullptr, nullptr, 0, &q), kAudioFormatUnsupportedDataFormatError);
    EXPECT_EQ(q, nullptr);
  }
  AudioStreamBasicDescription fine = pcm16(44100.5, 2);
  AudioQueueRef q = nullptr;
  ASSERT_EQ(AudioQueueNewOutput(&fine, ignoreOutput, nullptr, nullptr, nullptr, 0, &q), 0);
  AudioQueueBufferRef b = nullptr;
  EXPECT_EQ(AudioQueueAllocateBuffer(q, 0, &b), kAudioQueueErr_InvalidParameter);
  EXPECT_EQ(AudioQueueDispose(q, true), 0);
}

TEST_F(AudioQueueTest, BindingNeedsADeviceOfTheQueuesDirection) {
  AudioStreamBasicDescription f = pcm16(48000, 2);
  AudioQueueRef q = nullptr;
  ASSERT_EQ(AudioQueueNewOutput(&f, ignoreOutput, nullptr, nullptr, nullptr, 0, &q), 0);
  auto bind = [&](const char* uid) {
    CFOwned<CFStringRef> s(cfStringFromUtf8(uid));
    CFStringRef ref = s.get();
    return AudioQueueSetProperty(q, kAudioQueueProperty_CurrentDevice, &ref, sizeof ref);
  };
  EXPECT_EQ(bind("spk"), 0);
  EXPECT_EQ(bind("ghost"), kAudioQueueErr_InvalidDevice);
  EXPECT_EQ(bind("pmic"), kAudioQueueErr_InvalidDevice);  // an input device cannot play
  UInt32 notAString = 7;
  EXPECT_NE(AudioQueueSetProperty(q, kAudioQueueProperty_CurrentDevice, &notAString, sizeof notAString), 0);
  AudioQueueDispose(q, true);
}

struct OutputCounter {
  std::atomic<int> calls{0};
  int disposeAt = 0;  // dispose of the queue from this callback
  int stopAt = 0;     // stop it from this callback
};

void countOutput(void* user, AudioQueueRef q, AudioQueueBufferRef b) {
  auto* c = static_cast<OutputCounter*>(user);
  int n = ++c->calls;
  if (n == c->disposeAt) {
    AudioQueueDispose(q, true);
    return;
  }
  if (n == c->stopAt) {
    AudioQueueStop(q, true);
    return;
  }
  AudioQueueEnqueueBuffer(q, b, 0, nullptr);
}

TEST_F(AudioQueueTest, OutputCallbacksComeOncePerPlayedBufferInRealTime) {
  AudioStreamBasicDescription f = pcm16(48000, 1);
  OutputCounter counter;
  AudioQueueRef q = nullptr;
  ASSERT_EQ(AudioQueueNewOutput(&f, countOutput, &counter, nullptr, nullptr, 0, &q), 0);
  for (int i = 0; i < 3; ++i) {
    AudioQueueBufferRef b = nullptr;
    ASSERT_EQ(AudioQueueAllocateBuffer(q, 960, &b), 0);  // 10 ms
    b->mAudioDataByteSize = 960;
    ASSERT_EQ(AudioQueueEnqueueBuffer(q, b, 0, nullptr), 0);
  }
  ASSERT_EQ(AudioQueueStart(q, nullptr), 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(AudioQueueStop(q, true), 0);
  int calls = counter.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(counter.calls.load(), calls) << "a callback after the stop returned";
  EXPECT_NEAR(calls, 100, 15);  // one per 10 ms buffer
  AudioQueueDispose(q, true);
}

TEST_F(AudioQueueTest, StoppingOrDisposingFromACallbackEndsCleanly) {
  // A queue disposed of from its callback ends on a thread nobody joins: its
  // user data must outlive the test.
  static OutputCounter counters[2];
  for (bool dispose : {true, false}) {
    SCOPED_TRACE(dispose ? "dispose" : "stop");
    AudioStreamBasicDescription f = pcm16(48000, 2);
    OutputCounter& counter = counters[dispose ? 0 : 1];
    (dispose ? counter.disposeAt : counter.stopAt) = 5;
    AudioQueueRef q = nullptr;
    ASSERT_EQ(AudioQueueNewOutput(&f, countOutput, &counter, nullptr, nullptr, 0, &q), 0);
    AudioQueueBufferRef b = nullptr;
    ASSERT_EQ(AudioQueueAllocateBuffer(q, 1920, &b), 0);
    b->mAudioDataByteSize = 1920;
    AudioQueueEnqueueBuffer(q, b, 0, nullptr);
    ASSERT_EQ(AudioQueueStart(q, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(counter.calls.load(), 5);
    if (!dispose) {
      EXPECT_EQ(AudioQueueDispose(q, true), 0);
    }
  }
}

struct InputLog {
  std::atomic<int> calls{0};
  std::atomic<bool> ordered{true};
  double nextSampleTime = 0;
  int16_t nextValue = 0;
  bool first = true;
};

void logInput(void* user, AudioQueueRef q, AudioQueueBufferRef b, const AudioTimeStamp* ts, UInt32,
              const AudioStreamPacketDescription*) {
  auto* log = static_cast<InputLog*>(user);
  const auto* s = static_cast<const int16_t*>(b->mAudioData);
  const UInt32 frames = b->mAudioDataByteSize / 4;
  if (frames != 960 || ts->mSampleTime != log->nextSampleTime) log->ordered = false;
  for (UInt32 i = 0; i < frames; ++i) {
    // The pattern: channel 1 is one step ahead of channel 0, and every frame one step ahead of the last.
    if (static_cast<int16_t>(s[2 * i] + 1) != s[2 * i + 1]) log->ordered = false;
    if (!log->first && s[2 * i] != log->nextValue) log->ordered = false;
    log->first = false;
    log->nextValue = static_cast<int16_t>(s[2 * i] + 1);
  }
  log->nextSampleTime += frames;
  ++log->calls;
  AudioQueueEnqueueBuffer(q, b, 0, nullptr);
}

TEST_F(AudioQueueTest, InputBuffersArriveFullInOrderWithAdvancingTimeStamps) {
  AudioStreamBasicDescription f = pcm16(48000, 2);
  InputLog log;
  AudioQueueRef q = nullptr;
  ASSERT_EQ(AudioQueueNewInput(&f, logInput, &log, nullptr, nullptr, 0, &q), 0);
  for (int i = 0; i < 4; ++i) {
    AudioQueueBufferRef b = nullptr;
    ASSERT_EQ(AudioQueueAllocateBuffer(q, 3840, &b), 0);
    AudioQueueEnqueueBuffer(q, b, 0, nullptr);
  }
  ASSERT_EQ(AudioQueueStart(q, nullptr), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  AudioQueueStop(q, true);
  EXPECT_NEAR(log.calls.load(), 25, 5);  // 20 ms buffers
  EXPECT_TRUE(log.ordered.load());
  AudioQueueDispose(q, true);
}


// Every buffer carries one constant level, so any zero sample between the
// first and the last played one is a gap the device filled with silence.
constexpr int16_t kLevel = 8192;

void constantOutput(void*, AudioQueueRef q, AudioQueueBufferRef b) {
  auto* samples = static_cast<int16_t*>(b->mAudioData);
  for (UInt32 i = 0; i < b->mAudioDataBytesCapacity / 2; ++i) samples[i] = kLevel;
  b->mAudioDataByteSize = b->mAudioDataBytesCapacity;
  AudioQueueEnqueueBuffer(q, b, 0, nullptr);
}

// Every tenth refill the owner is busy for about a device cycle (20 ms
// against 21 ms), as a thread preempted on a loaded machine is.
void sometimesLateOutput(void* userData, AudioQueueRef q, AudioQueueBufferRef b) {
  auto* calls = static_cast<int*>(userData);
  if (++*calls % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  constantOutput(nullptr, q, b);
}

// Plays 1.2 s from three 480-frame buffers into a device of longer cycles
// and counts the runs of silence between the first and last sound.
int gapsAgainstLongCycles(AudioQueueOutputCallback callback, unsigned cycleFrames) {
  PrivateServer server;
  EXPECT_TRUE(server.start(R"({"devices": [{"name": "Speakers", "uid": "spk", "output": [2], "bufferFrames": )" +
                               std::to_string(cycleFrames) + "}]}",
                           {"--test-controls"}));
  auto ctl = [&](const std::string& args) {
    std::string out;
    const int code = runCommand(std::string(AUDIO_CTL_BIN) + " --socket " + server.socketPath() + " " + args, &out);
    EXPECT_EQ(code, 0) << args << ": " << out;
  };
  AudioStreamBasicDescription f = pcm16(48000, 2);
  AudioQueueRef q = nullptr;
  int calls = 0;
  EXPECT_EQ(AudioQueueNewOutput(&f, callback, &calls, nullptr, nullptr, 0, &q), 0);
  if (!q) return -1;
  for (int i = 0; i < 3; ++i) {
    AudioQueueBufferRef b = nullptr;
    EXPECT_EQ(AudioQueueAllocateBuffer(q, 480 * 4, &b), 0);  // 10 ms
    constantOutput(nullptr, q, b);
  }
  const std::string path = server.dir() + "/played.wav";
  EXPECT_EQ(AudioQueueStart(q, nullptr), 0);
  ctl("record spk " + path);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ctl("stop-recording spk");
  AudioQueueStop(q, true);
  AudioQueueDispose(q, true);

  std::ifstream in(path, std::ios::binary);
  std::vector<char> wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (wav.size() <= 44u) return -1;
  std::vector<int16_t> left((wav.size() - 44) / 4);
  for (size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], wav.data() + 44 + i * 4, 2);
  size_t first = 0, last = left.size();
  while (first < left.size() && left[first] == 0) ++first;
  while (last > first && left[last - 1] == 0) --last;
  if (last - first < 48000u / 2) return -1;  // less than half a second played
  // The device's first cycle may be longer than all the owner primed.
  int gaps = 0;
  for (size_t i = first + cycleFrames; i < last; ++i)
    if (left[i] == 0 && left[i - 1] != 0) ++gaps;
  return gaps;
}

TEST(AudioQueueDeviceCycles, ThreeShortBuffersKeepADeviceWithALongerCycleFed) {
  // A queue that gave a buffer back only once it was played would hold 1440
  // frames at most, and every eighth 1024-frame cycle the device would find
  // 32 of them missing. One that handed each buffer back at most once a cycle
  // could never fill a cycle longer than all three buffers. A gap in the
  // stream's middle delays the rest of it: a recorder hears a short stretch
  // skipped or repeated. A loaded machine may cost one.
  struct Case {
    const char* owner;
    AudioQueueOutputCallback callback;
    unsigned cycleFrames;
  };
  for (const Case& c : {Case{"prompt", constantOutput, 1024}, Case{"sometimes late by a cycle", sometimesLateOutput, 1024},
                        Case{"prompt", constantOutput, 4096}}) {
    const int gaps = gapsAgainstLongCycles(c.callback, c.cycleFrames);
    EXPECT_GE(gaps, 0) << c.owner << ", " << c.cycleFrames << "-frame cycles: less than half a second played";
    EXPECT_LE(gaps, 1) << c.owner << ", " << c.cycleFrames << "-frame cycles";
  }
}

}  // namespace
