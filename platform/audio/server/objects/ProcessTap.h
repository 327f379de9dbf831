#pragma once
// Process taps: the mix of client processes' output, taken before the
// hardware mix, for aggregate devices to carry on their input stream.
//
// Feeding: every output device's IO cycle hands each client output stream to
// the tap router (TapOutputCycle, used by DeviceIO::cycle). Each active tap
// that includes the stream's process adds it, mapped to stereo, to its
// accumulator when the cycle is one of the tap's clock device (the clock of
// the aggregate that carries it; before there is one, any device's); at the
// end of that cycle the accumulator goes into the tap's ring. So a tap
// carries what is played on its clock device, the default output when the
// aggregate was made. A stream that a running muting tap includes is kept
// out of the hardware mix of whichever device it plays on.
//
// Reading: the aggregate's IO thread takes frames from the ring
// (readStereo), with two cycles of priming so that the two devices' IO
// threads may run in either order without gaps.
//
// Threading and locks: objects are made and removed with ServerState::mutex
// held. The router's lock guards the list of active taps and their
// accumulators; an output IO thread holds it for the output part of one
// cycle, a request thread only for a pointer store, and it inherits
// priority. Each tap's ring has its own short lock, taken last. Order:
// ServerState::mutex -> DeviceIO edit lock -> router lock -> tap ring lock.
// Nothing here allocates on an IO thread.
#include "AudioObject.h"

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace audioserver {

struct TapDescriptionFields {
  std::string uuid;
  std::string name;
  std::vector<AudioObjectID> processes;
  bool exclusive = false;  // processes lists the ones left out
  bool mono = false;
  bool isPrivate = false;
  long muteBehavior = 0;  // 0 unmuted, 1 muted, 2 muted when tapped
};

// Where a tap's audio comes from when a real sound system, not the server's
// own device cycles, plays the processes' streams (the PipeWire backend).
// A tap with a feed is left out of the output cycles' router.
class TapFeed {
 public:
  virtual ~TapFeed() = default;
  // Aggregate IO thread: adds up to frames stereo frames into out (zeroed by
  // the caller); real-time safe.
  virtual void readStereo(float* out, UInt32 frames) = 0;
  // ServerState::mutex held: the number of aggregates reading the tap changed.
  virtual void readersChanged(int readers) = 0;
  // ServerState::mutex held: the tap is being destroyed; the feed lets go of
  // everything it holds outside the server (it may outlive the tap object
  // while an aggregate still holds it).
  virtual void close() = 0;
  // The rate of the feed's audio (0 when it has none of its own).
  virtual Float64 sampleRate() const = 0;
  // Frames per cycle of the feed's sound system (0: no opinion); an aggregate
  // carrying the tap cycles at that size rather than wake more often.
  virtual UInt32 cycleFrames() const { return 0; }
  // ServerState::mutex held: what the feed holds now, for audio-ctl's "taps".
  virtual std::string describe() const { return {}; }
};

class ProcessTap : public AudioObject {
 public:
  static constexpr UInt32 kMaxCycleFrames = 8192;
  static constexpr UInt32 kRingFrames = 32768;

  ProcessTap(AudioObjectID id, TapDescriptionFields fields, AudioObjectID ownerProcess, pid_t ownerPID);

  const TapDescriptionFields& fields() const { return fields_; }
  AudioObjectID ownerProcess() const { return ownerProcess_; }
  pid_t ownerPID() const { return ownerPID_; }
  bool includes(AudioObjectID process) const;
  // Whether a stream of that process must stay off the hardware now.
  bool keepsOffHardware(AudioObjectID process) const;
  std::string describe() const override;

  // The device whose cycles move the accumulator into the ring (0: any).
  std::atomic<AudioObjectID> clockDevice{kAudioObjectUnknown};
  // The feed (set once, before the tap is published), or null.
  const std::shared_ptr<TapFeed>& feed() const { return feed_; }
  void setFeed(std::shared_ptr<TapFeed> feed) { feed_ = std::move(feed); }
  // Aggregates reading the tap right now.
  void addReader();
  void removeReader();
  bool hasReaders() const { return readers_.load() > 0; }

  // Output IO thread, router lock held.
  void accumulate(const float* interleaved, UInt32 frames, UInt32 channels);
  void emit(UInt32 frames);
  // Aggregate IO thread: adds up to frames stereo frames into out (which the
  // caller zeroed); missing frames stay silent.
  void readStereo(float* out, UInt32 frames);

 protected:
  bool hasProperty(const Address& a) const override;
  OSStatus getProperty(const Address& a, const PropertyValue& qualifier, PropertyValue& out) const override;

 private:
  TapDescriptionFields fields_;
  AudioObjectID ownerProcess_;
  pid_t ownerPID_;
  std::atomic<int> readers_{0};
  std::shared_ptr<TapFeed> feed_;
  std::vector<float> accumulator_;  // stereo, kMaxCycleFrames
  UInt32 accumulatedFrames_ = 0;
  std::mutex ringLock_;
  std::vector<float> ring_;  // stereo, kRingFrames
  size_t readFrame_ = 0, availableFrames_ = 0;
  bool primed_ = false;
};

// One output cycle's view of the taps; made on the output device's IO thread
// by DeviceIO::cycle around its mix. Holds the router lock while it lives.
class TapOutputCycle {
 public:
  TapOutputCycle(AudioObjectID device, UInt32 frames);
  ~TapOutputCycle();
  TapOutputCycle(const TapOutputCycle&) = delete;
  TapOutputCycle& operator=(const TapOutputCycle&) = delete;
  // Adds one client stream's audio to the taps that include its process;
  // true when that audio must not reach the hardware.
  bool feed(AudioObjectID process, const float* interleaved, UInt32 frames, UInt32 channels);

 private:
  AudioObjectID device_;
  UInt32 frames_;
};

// The router: the taps without a feed, which output cycles feed through
// TapOutputCycle (at most 16). Edited with ServerState::mutex held; the
// router lock is taken only for the pointer store.
bool routerHasRoom();
// Into a free slot (routerHasRoom() said there is one).
void routeTap(ProcessTap& tap);
// Once it returns, no output cycle touches the tap.
void unrouteTap(const ProcessTap& tap);

}  // namespace audioserver
