#pragma once
// The IO of one running device: its real-time thread, the client streams
// attached to it, and the mix.
//
// Each cycle n (bufferFrames frames, due at device.cycleDueNs(start, n)):
//   1. input: device.readInput() fills the input buffer, which is copied into
//      every attached input stream's ring (a full ring drops the cycle for
//      that client: a client that stops reading loses audio, it never holds
//      up the device);
//   2. output: every attached output stream's ring gives up to bufferFrames
//      frames (missing frames are silence), summed into the mix, and
//      device.writeMix() receives the mix;
//   3. every ring is signalled (futex) so waiting clients wake.
// The IO thread allocates nothing (buffers are made in start()), does no I/O,
// never takes ServerState::mutex and blocks only on slotLock_, which
// attach/detach hold for a pointer store.
#include "AudioDevice.h"
#include "ClientStream.h"

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace audioserver {

class DeviceIO {
 public:
  static constexpr size_t kMaxStreams = 64;
  static constexpr uint32_t kRingCycles = 16;  // ring capacity, in IO cycles

  explicit DeviceIO(AudioDevice& device);
  ~DeviceIO();
  DeviceIO(const DeviceIO&) = delete;
  DeviceIO& operator=(const DeviceIO&) = delete;

  // Called with ServerState::mutex held.
  OSStatus start();
  void stop();
  // After a format change made while stopped: starts again with the new
  // format and tells the attached clients the device's new rate.
  void resume();
  const DeviceIOFormat& format() const { return format_; }
  bool attach(ClientStream* stream);
  void detach(ClientStream* stream);
  bool idle() const;
  // The device is going away: every attached stream is told so and dropped.
  void closeAll();

 private:
  void run();
  void cycle(uint64_t n);

  AudioDevice& device_;
  DeviceIOFormat format_;
  std::thread thread_;
  std::atomic<bool> stopRequested_{false};
  mutable std::mutex slotLock_;
  std::array<ClientStream*, kMaxStreams> slots_{};
  std::vector<float> input_, mix_, scratch_;
};

}  // namespace audioserver
