#pragma once
// One stream of a device: a direction, a channel count and the device's
// format (32-bit float, interleaved, at the device's nominal rate).
#include "AudioObject.h"

namespace audioserver {

class AudioDevice;

class AudioStreamObject : public AudioObject {
 public:
  AudioStreamObject(AudioObjectID id, const AudioDevice& device, bool isInput, UInt32 channels, UInt32 startingChannel);
  bool isInput() const { return isInput_; }
  UInt32 channels() const { return channels_; }
  AudioStreamBasicDescription format() const;
  std::string describe() const override;

 protected:
  bool hasProperty(const Address& a) const override;
  OSStatus getProperty(const Address& a, const PropertyValue& qualifier, PropertyValue& out) const override;

 private:
  const AudioDevice& device_;
  bool isInput_;
  UInt32 channels_;
  UInt32 startingChannel_;
};

// The device format for a channel count at a rate.
AudioStreamBasicDescription floatFormat(Float64 rate, UInt32 channels);

}  // namespace audioserver
