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
//
// Threading. The IO thread allocates nothing (buffers are made in start()),
// does no I/O, never takes ServerState::mutex and takes no lock that a
// request thread holds: the attached streams reach it as a published stream
// set (two sets, one published; an edit fills the other and publishes it
// with one atomic store, then waits until the IO thread has left the set it
// replaced, which takes at most the rest of one cycle's work). Edits
// (attach, detach, closeAll) are made by request threads, serialised by
// editLock_, which the IO thread never takes. Between cycles the IO thread
// sleeps on a futex with the cycle's deadline, so stop() wakes it at once:
// stopping takes at most one cycle's work, never the wait for the next cycle.
//
// A device whose cycles come from elsewhere (a node of the desktop's audio
// graph) gives its own DeviceIO kind through AudioDevice::makeIO().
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
  virtual ~DeviceIO();
  DeviceIO(const DeviceIO&) = delete;
  DeviceIO& operator=(const DeviceIO&) = delete;

  // Called with ServerState::mutex held.
  virtual OSStatus start();
  virtual void stop();
  // After a format change made while stopped: starts again with the new
  // format and tells the attached clients the device's new rate.
  virtual void resume();
  const DeviceIOFormat& format() const { return format_; }
  virtual bool attach(ClientStream* stream);
  // Once detach returns the IO thread no longer touches the stream.
  virtual void detach(ClientStream* stream);
  virtual bool idle() const;
  // The device is going away: every attached stream is told so and dropped.
  virtual void closeAll();

 protected:
  AudioDevice& device_;
  DeviceIOFormat format_;

 private:
  using StreamSet = std::array<ClientStream*, kMaxStreams>;
  static constexpr uint32_t kNoSet = 2;

  void run();
  void cycle(uint64_t n, const StreamSet& streams);
  // Edits: called with editLock_ held.
  void publish(const StreamSet& next);

  std::thread thread_;
  // 0 while running; stop() sets 1 and wakes the sleeping IO thread (futex word).
  std::atomic<uint32_t> stopWord_{0};

  mutable std::mutex editLock_;
  std::array<StreamSet, 2> sets_{};
  std::atomic<uint32_t> published_{0};   // the set the next cycle reads
  std::atomic<uint32_t> inUse_{kNoSet};  // the set the running cycle reads, kNoSet between cycles

  std::vector<float> input_, mix_, scratch_;
};

}  // namespace audioserver
