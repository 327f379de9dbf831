#pragma once
// The server's device interface. Every kind of device (simulated hardware,
// plug-in devices, private aggregates) derives from AudioDevice:
//
// - Properties: the base answers the common device properties from the
//   accessors below; a kind may override hasProperty/getProperty/setProperty
//   wholesale (a plug-in device forwards them to its plug-in).
// - IO: DeviceIO (io/DeviceIO.h) runs the cycles. It asks ioFormat() once when IO
//   starts, calls startIO() / stopIO() around the IO thread's life (first
//   client stream / after the last), asks cycleDueNs() for the clock, and on
//   every cycle calls readInput() (device -> clients) at the input time and
//   writeMix() (clients' mix -> device) at the output time.
//
// Threading: property methods, ioFormat(), startIO() and stopIO() run with
// ServerState::mutex held. cycleDueNs(), readInput() and writeMix() run on the
// device's real-time IO thread: they must not allocate, block (beyond a short
// ring lock), take ServerState::mutex or do I/O.
#include "AudioObject.h"
#include "AudioStreamObject.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace audioserver {

struct DeviceIOFormat {
  Float64 sampleRate = 48000;
  UInt32 inputChannels = 0;   // interleaved channels handed to readInput
  UInt32 outputChannels = 0;  // interleaved channels handed to writeMix
  UInt32 bufferFrames = 512;  // frames per IO cycle
};

class AudioDevice : public AudioObject {
 public:
  AudioDevice(AudioObjectID id, AudioClassID classID = kAudioDeviceClassID);

  // Identity and configuration, read under the state lock.
  virtual std::string uid() const = 0;
  virtual std::string name() const = 0;
  virtual std::string manufacturer() const { return {}; }
  virtual UInt32 transportType() const { return kAudioDeviceTransportTypeUnknown; }
  virtual Float64 nominalSampleRate() const = 0;
  virtual std::vector<Float64> availableSampleRates() const { return {nominalSampleRate()}; }
  // Sets the nominal rate; the server restarts running IO around the change.
  virtual OSStatus changeNominalSampleRate(Float64 rate);
  virtual UInt32 bufferFrameSize() const { return 512; }
  // Private devices (a process's aggregate) are listed only to their owner.
  virtual pid_t privateOwnerPID() const { return 0; }
  const std::vector<std::shared_ptr<AudioStreamObject>>& streams() const { return streams_; }
  UInt32 channelCount(bool input) const;
  std::vector<AudioObjectID> ownedObjects() const override;
  std::string describe() const override;

  // IO (see the header comment for the threads).
  virtual DeviceIOFormat ioFormat() const;
  virtual OSStatus startIO() { return 0; }
  virtual void stopIO() {}
  virtual uint64_t cycleDueNs(uint64_t startNs, uint64_t cycle) const;
  virtual void readInput(Float64 sampleTime, UInt32 frames, float* interleaved);
  virtual void writeMix(Float64 sampleTime, UInt32 frames, const float* interleaved);

  // The server is shutting down (IO already stopped): flush and close files.
  virtual void finish() {}

  // A device whose rate is this device's own (an aggregate it clocks): told
  // through clockRateChanged after every change of this device's nominal rate.
  void addRateFollower(std::weak_ptr<AudioDevice> follower) { rateFollowers_.push_back(std::move(follower)); }

  // The device was made a default of one side by a client (after the
  // server's own record changed); a device of the desktop's audio graph
  // tells the graph. Called with ServerState::mutex held.
  virtual void chosenAsDefault(UInt32 defaultSelector) { (void)defaultSelector; }

  // Set by DeviceIO; read by 'goin' and 'gone'.
  std::atomic<bool> running{false};

 protected:
  // Streams are made by the kind, which knows their channel layout; each gets
  // a global ID from the registry.
  void addStream(std::shared_ptr<AudioStreamObject> stream) { streams_.push_back(std::move(stream)); }
  bool hasProperty(const Address& a) const override;
  bool isPropertySettable(const Address& a) const override;
  OSStatus getProperty(const Address& a, const PropertyValue& qualifier, PropertyValue& out) const override;
  OSStatus setProperty(const Address& a, const PropertyValue& qualifier, const PropertyValue& in,
                       ChangeList& changes) override;
  // The clock device of this device now runs at rate (see addRateFollower).
  virtual void clockRateChanged(Float64 /*rate*/, ChangeList& /*changes*/) {}
  // Tells the listeners that this device's nominal rate, and so its streams'
  // formats, changed.
  void announceRateChange(ChangeList& changes) const;

 private:
  std::vector<std::shared_ptr<AudioStreamObject>> streams_;
  std::vector<std::weak_ptr<AudioDevice>> rateFollowers_;  // under the state lock
};

}  // namespace audioserver
