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
// graph) gives its own DeviceIO kind: it is a DeviceIOMaker as well.
//
// Graph clock. A device published as nodes of the desktop's audio graph can
// have its cycles run by the graph instead: a node's process callback takes
// the clock (takeClock) and runs one cycle of whatever size the graph asks
// each time (runGraphCycle); the IO thread then runs no cycles of its own
// until the clock is given back, and takes up its own cadence again from the
// sample time the graph reached. Exactly one party runs a cycle at a time
// (cycleBusy_); a graph cycle that finds the IO thread mid-cycle, or the IO
// stopped, does nothing and says so. A graph cycle mixes first and then
// reads the input at the end of the frames just mixed, so a loopback device
// hands back the same cycle's mix.
#include "ClientStream.h"
#include "objects/AudioDevice.h"

#include <array>
#include <atomic>
#include <memory>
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

  static constexpr uint32_t kMaxGraphCycleFrames = 8192;
  // Any thread: holder (a node's identity) becomes the one that runs the
  // cycles, in place of the IO thread or of the holder `from`. False when
  // another holder has the clock. A holder that runs no cycle for a second
  // loses it to the IO thread again (and may take it again).
  bool takeClock(const void* holder, const void* from = nullptr);
  // Any thread but the holder's callback: gives the clock back to the IO
  // thread. Once it returns, no cycle of that holder is running.
  void releaseClock(const void* holder);
  // The holder's real-time thread: one cycle of `frames` frames; the device's
  // input for those frames lands in `input` (frames * inputChannels samples)
  // when given. False (and nothing done) when holder has not the clock, the
  // IO is stopped or the IO thread is mid-cycle.
  bool runGraphCycle(const void* holder, uint32_t frames, float* input);

 protected:
  AudioDevice& device_;
  DeviceIOFormat format_;

 private:
  using StreamSet = std::array<ClientStream*, kMaxStreams>;
  static constexpr uint32_t kNoSet = 2;

  void run();
  uint64_t resumeAfterGraphNs(uint64_t lineNs, uint64_t lineSample, uint64_t periodNs) const;
  // The set the running cycle reads; leave with inUse_ = kNoSet.
  const StreamSet& enterSet();
  // into: where the device's input lands, input_ or the graph's buffer.
  void readInputs(Float64 sampleTime, UInt32 frames, const StreamSet& streams, float* into);
  void mixOutputs(Float64 sampleTime, UInt32 frames, const StreamSet& streams);
  void signalStreams(uint64_t sampleTime, const StreamSet& streams);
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

  std::atomic<const void*> clockHolder_{nullptr};
  // Bumped (and woken) when the clock is given back or the IO stops: the IO
  // thread sleeps on it while the graph holds the clock (futex word).
  std::atomic<uint32_t> clockGiven_{0};
  std::atomic<uint32_t> cycleBusy_{0};
  std::atomic<bool> running_{false};
  // Advanced by whoever runs the cycle (cycleBusy_ held).
  uint64_t sampleTime_ = 0;
  // The graph's latest cycle: the sample time it reached, when it ran
  // (monotonic) and its frames. Read by the IO thread when it takes up its
  // own cycles again.
  std::atomic<uint64_t> graphSampleTime_{0}, graphCycleNs_{0};
  std::atomic<uint32_t> graphCycleFrames_{0};
  // When the holder took the clock (monotonic).
  std::atomic<uint64_t> clockTakenNs_{0};
  static constexpr uint64_t kSilentHolderNs = 1000000000;
};

// A device kind that serves its client streams with an IO of its own derives
// from this as well as from AudioDevice; every other device gets the
// server's IO thread (DeviceIO). Called with ServerState::mutex held.
class DeviceIOMaker {
 public:
  virtual ~DeviceIOMaker() = default;
  virtual std::unique_ptr<DeviceIO> makeIO() = 0;
};

}  // namespace audioserver
