// A device's IO cycles go on while a request thread that edits the device's
// streams stands still in the middle of an edit, as one descheduled on a busy
// machine does. Here the editing thread is stopped by a signal whose handler
// sleeps, wherever it happens to be (inside an edit's lock or not), and the
// handler counts the device's cycles while it sleeps: an IO thread that waits
// for that thread does none.
#include "io/DeviceIO.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace audioserver {
namespace {

constexpr UInt32 kFrames = 48;  // 1 ms cycles at 48 kHz
constexpr long kStallMs = 50;
constexpr int kStalls = 20;

std::atomic<uint64_t> gCycles{0};
std::atomic<uint64_t> gCyclesDuringLastStall{0};
std::atomic<int> gStallsDone{0};

// An input-only device that counts its cycles.
class CountingDevice : public AudioDevice {
 public:
  CountingDevice() : AudioDevice(100) {}
  std::string uid() const override { return "counting"; }
  std::string name() const override { return "Counting"; }
  Float64 nominalSampleRate() const override { return 48000; }
  DeviceIOFormat ioFormat() const override { return {48000, 1, 0, kFrames}; }
  void readInput(Float64, UInt32 frames, float* interleaved) override {
    std::memset(interleaved, 0, sizeof(float) * frames);
    gCycles.fetch_add(1, std::memory_order_relaxed);
  }
};

// Runs on the editing thread, wherever the signal finds it.
void stallEditor(int) {
  const uint64_t before = gCycles.load(std::memory_order_relaxed);
  timespec ts{0, kStallMs * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
  gCyclesDuringLastStall.store(gCycles.load(std::memory_order_relaxed) - before, std::memory_order_relaxed);
  gStallsDone.fetch_add(1, std::memory_order_release);
}

TEST(DeviceIOThreading, CyclesGoOnWhileAnEditingRequestThreadStandsStill) {
  struct sigaction sa {};
  sa.sa_handler = stallEditor;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &previous), 0);

  CountingDevice device;
  DeviceIO io(device);
  ASSERT_EQ(io.start(), 0);
  ClientStream stream;
  stream.isInput = true;
  ASSERT_TRUE(stream.ring.create(1, kFrames * DeviceIO::kRingCycles, 48000));

  std::atomic<bool> editing{true};
  std::thread editor([&] {
    while (editing.load(std::memory_order_relaxed)) {
      io.attach(&stream);
      io.detach(&stream);
    }
  });

  // About kStallMs cycles are due in each stall; an IO thread held up by the
  // editor does none until the editor runs again.
  std::vector<uint64_t> during;
  for (int i = 0; i < kStalls; ++i) {
    pthread_kill(editor.native_handle(), SIGUSR1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gStallsDone.load(std::memory_order_acquire) == i && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(gStallsDone.load(std::memory_order_acquire), i + 1) << "the editing thread never stalled";
    during.push_back(gCyclesDuringLastStall.load(std::memory_order_relaxed));
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + i % 3));
  }
  editing = false;
  editor.join();
  io.detach(&stream);
  io.stop();
  sigaction(SIGUSR1, &previous, nullptr);

  const uint64_t fewest = *std::min_element(during.begin(), during.end());
  std::string all;
  for (uint64_t n : during) all += std::to_string(n) + " ";
  EXPECT_GE(fewest, 2u) << "cycles during each " << kStallMs << " ms stall of the editing thread: " << all;
}

}  // namespace
}  // namespace audioserver
