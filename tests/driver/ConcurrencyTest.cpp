// IO on one thread while others change volume, mute and rate and start and
// stop IO: nothing deadlocks, and every frame read back is silence or the
// frame written for that sample time, scaled by a gain that was set.
#include "DriverFixture.h"

#include <chrono>
#include <thread>

namespace drivertest {
namespace {

// Four threads use one driver at once while the test body waits. The io thread writes a cycle of
// numbered frames and reads the same sample times back, the controls and rates threads set
// properties, and the clients thread starts and stops IO. Besides the driver they share only the
// stop flag and two atomic counters, so the body can set stop, join the threads and then check the
// totals. Client 1 is started first, so IO is running before the threads begin.
TEST_F(DriverTest, IOStaysConsistentWhileControlsAndClientsChange) {
  orvane_set_host_clock_source(nullptr);  // real clock: the threads really race
  // The rates thread's request is carried out inside its own SetPropertyData call; with false the
  // host would only record requests and the rate would stay at 48000.
  gRecordingHost.performImmediately = true;
  table().StartIO(driverRef(), kDeviceObjectID, 1);

  std::atomic<bool> stop{false};
  std::atomic<long> badFrames{0};
  std::atomic<long> cycles{0};
  constexpr UInt32 kFrames = 512;

  std::thread io([&] {
    std::vector<Float32> out(kFrames * 2);
    std::vector<Float32> in(kFrames * 2);
    for (UInt64 t = 0; !stop; t += kFrames) {
      for (UInt32 k = 0; k < kFrames; ++k) {
        in[k * 2] = numberedSample(t + k, 0);
        in[k * 2 + 1] = numberedSample(t + k, 1);
      }
      const auto cycle = cycleAt(static_cast<Float64>(t), static_cast<Float64>(t));
      table().DoIOOperation(driverRef(), kDeviceObjectID, kOutputStreamObjectID, 1,
                            kAudioServerPlugInIOOperationWriteMix, kFrames, &cycle, in.data(), nullptr);
      table().DoIOOperation(driverRef(), kDeviceObjectID, kInputStreamObjectID, 1,
                            kAudioServerPlugInIOOperationReadInput, kFrames, &cycle, out.data(), nullptr);
      for (UInt32 k = 0; k < kFrames * 2; ++k) {
        const Float32 written = in[k];
        const Float32 v = out[k];
        // Numbered samples are at least 0.25, so zero can only mean silence. Frame 1000 on channel
        // 0 holds 1000.25 and may come back as 0, 1000.25 or 500.125.
        if (v != 0.0f && v != written && v != 0.5f * written) badFrames++;
      }
      cycles++;
    }
  });

  std::thread controls([&] {
    const auto lcsv = address(kAudioLevelControlPropertyScalarValue);
    const auto bcvl = address(kAudioBooleanControlPropertyValue);
    // Volume repeats every 2 rounds and mute every 7, so 14 rounds cover each pairing.
    for (UInt32 i = 0; !stop; ++i) {
      const Float32 volume = (i % 2) ? 0.5f : 1.0f;
      const UInt32 mute = (i % 7) == 0;
      table().SetPropertyData(driverRef(), kInputVolumeObjectID, 0, &lcsv, 0, nullptr, 4, &volume);
      table().SetPropertyData(driverRef(), kInputMuteObjectID, 0, &bcvl, 0, nullptr, 4, &mute);
      std::this_thread::yield();
    }
  });

  std::thread rates([&] {
    const auto nsrt = address(kAudioDevicePropertyNominalSampleRate);
    for (UInt32 i = 0; !stop; ++i) {
      const Float64 rate = (i % 2) ? 44100.0 : 48000.0;
      table().SetPropertyData(driverRef(), kDeviceObjectID, 0, &nsrt, 0, nullptr, 8, &rate);
      Float64 sampleTime;
      UInt64 hostTime, seed;
      table().GetZeroTimeStamp(driverRef(), kDeviceObjectID, 1, &sampleTime, &hostTime, &seed);
      std::this_thread::yield();
    }
  });

  std::thread clients([&] {
    const auto goin = address(kAudioDevicePropertyDeviceIsRunning);
    for (UInt32 i = 0; !stop; ++i) {
      table().StartIO(driverRef(), kDeviceObjectID, 2);
      UInt32 running = 0, size = 0;
      table().GetPropertyData(driverRef(), kDeviceObjectID, 0, &goin, 0, nullptr, 4, &size, &running);
      EXPECT_EQ(running, 1u);
      table().StopIO(driverRef(), kDeviceObjectID, 2);
      // Client 2 is already stopped here, so stopping client 1 takes the count from 1 to 0;
      // starting it again restores the 1 that the final check expects.
      if (i % 16 == 0) {
        // Drop to idle and back: the ring is cleared under the IO thread's feet.
        table().StopIO(driverRef(), kDeviceObjectID, 1);
        table().StartIO(driverRef(), kDeviceObjectID, 1);
      }
      std::this_thread::yield();
    }
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (cycles < 20000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Each loop ends only on this flag, so it must be set before the joins.
  stop = true;
  io.join();
  controls.join();
  rates.join();
  clients.join();

  EXPECT_GT(cycles, 100);
  EXPECT_EQ(badFrames, 0);
  EXPECT_EQ(gIOClientCount, 1u);
  EXPECT_TRUE(gSampleRate == 44100.0 || gSampleRate == 48000.0);
}

}  // namespace
}  // namespace drivertest
