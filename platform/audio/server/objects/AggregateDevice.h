#pragma once
// Aggregate devices made by clients from a description (name, UID, private,
// taps, clock). The input stream carries the stereo mix of the device's taps
// at the clock device's rate; there are no sub-devices and no output.
//
// The owner is the process object of the client that made it: a private
// aggregate is listed to no one else, and every aggregate is destroyed when
// its owner's connection closes (releaseCaptureObjects in
// state/CaptureRequests.h), crash or not.
//
// The input stream format that the device reports (and that the client
// library hands IO procs) is interleaved stereo float unless
// "capture-config format=..." asks for planar float, 16-bit or 24-bit
// integer; the rings still carry float, the client converts.
#include "AudioDevice.h"
#include "ProcessTap.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace audioserver {

class AggregateDevice : public AudioDevice {
 public:
  static constexpr UInt32 kChannels = 2;

  AggregateDevice(AudioObjectID id, std::string uid, std::string name, bool isPrivate, AudioObjectID ownerProcess,
                  pid_t ownerPID, Float64 rate, std::string clockUID, std::vector<std::shared_ptr<ProcessTap>> taps);

  // Gives the device its one stereo input stream, with an ID from the
  // registry; once, before addDevice.
  void addInputStream(AudioObjectID streamID);

  std::string uid() const override { return uid_; }
  std::string name() const override { return name_; }
  UInt32 transportType() const override { return kAudioDeviceTransportTypeAggregate; }
  Float64 nominalSampleRate() const override { return rate_; }
  std::vector<Float64> availableSampleRates() const override;
  OSStatus changeNominalSampleRate(Float64 rate) override;
  UInt32 bufferFrameSize() const override;
  pid_t privateOwnerPID() const override { return isPrivate_ ? ownerPID_ : 0; }
  AudioObjectID ownerProcess() const { return ownerProcess_; }
  const std::vector<std::shared_ptr<ProcessTap>>& taps() const { return taps_; }
  // The rate of a fed tap changed with its sound system: the device follows
  // (no list of rates to check against). Called with its IO stopped.
  void followFeedRate(Float64 rate, ChangeList& changes) { clockRateChanged(rate, changes); }
  std::string describe() const override;

  OSStatus startIO() override;
  void stopIO() override;
  void readInput(Float64 sampleTime, UInt32 frames, float* interleaved) override;

 protected:
  bool hasProperty(const Address& a) const override;
  OSStatus getProperty(const Address& a, const PropertyValue& qualifier, PropertyValue& out) const override;
  // The aggregate runs at its clock device's rate, whatever that becomes.
  void clockRateChanged(Float64 rate, ChangeList& changes) override;

 private:
  std::string uid_, name_;
  bool isPrivate_;
  AudioObjectID ownerProcess_;
  pid_t ownerPID_;
  Float64 rate_;
  std::string clockUID_;
  std::vector<std::shared_ptr<ProcessTap>> taps_;
};

// The input format aggregates report: "float" (the default), "planar",
// "int16" or "int24", as the test control "capture-config format=..." sets
// it. Under ServerState::mutex.
const std::string& forcedCaptureFormat();
void setForcedCaptureFormat(const std::string& format);

}  // namespace audioserver
