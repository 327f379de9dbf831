/*
 * Describes one stream of a device through its properties, with every format derived from the
 * device at the moment of the call. The stream stores its direction, channel count and first
 * channel; the rate comes from device_, so a rate change shows up in the next read without the
 * stream being told. Virtual and physical formats share one answer. Selectors not handled here go
 * to AudioObject.
 */
#include "AudioStreamObject.h"

#include "AudioDevice.h"

namespace audioserver {

AudioStreamBasicDescription floatFormat(Float64 rate, UInt32 channels) {
  AudioStreamBasicDescription d{};
  d.mSampleRate = rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  // Samples are interleaved, so a frame holds one 4-byte sample for each channel and a packet is
  // one frame: 2 channels give 8 bytes.
  d.mBytesPerPacket = d.mBytesPerFrame = 4 * channels;
  d.mFramesPerPacket = 1;
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = 32;
  return d;
}

// Keeps a reference to the device, which must therefore outlive the stream. Only its object ID is
// read here, so the device's AudioObject part must already be constructed.
AudioStreamObject::AudioStreamObject(AudioObjectID id, const AudioDevice& device, bool isInput, UInt32 channels,
                                     UInt32 startingChannel)
    : AudioObject(id, kAudioStreamClassID, kAudioObjectClassID, device.objectID()),
      device_(device),
      isInput_(isInput),
      channels_(channels),
      startingChannel_(startingChannel) {}

AudioStreamBasicDescription AudioStreamObject::format() const { return floatFormat(device_.nominalSampleRate(), channels_); }

std::string AudioStreamObject::describe() const {
  return std::string("stream ") + (isInput_ ? "input" : "output") + " channels=" + std::to_string(channels_);
}

bool AudioStreamObject::hasProperty(const Address& a) const {
  switch (a.selector) {
    case kAudioStreamPropertyIsActive:
    case kAudioStreamPropertyDirection:
    case kAudioStreamPropertyTerminalType:
    case kAudioStreamPropertyStartingChannel:
    case kAudioStreamPropertyLatency:
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
      return true;
    default:
      return AudioObject::hasProperty(a);
  }
}

OSStatus AudioStreamObject::getProperty(const Address& a, const PropertyValue& q, PropertyValue& out) const {
  switch (a.selector) {
    case kAudioStreamPropertyIsActive: out = PropertyValue::of<UInt32>(1); return 0;
    case kAudioStreamPropertyDirection: out = PropertyValue::of<UInt32>(isInput_ ? 1 : 0); return 0;
    case kAudioStreamPropertyTerminalType:
      out = PropertyValue::of<UInt32>(isInput_ ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeSpeaker);
      return 0;
    case kAudioStreamPropertyStartingChannel: out = PropertyValue::of<UInt32>(startingChannel_); return 0;
    case kAudioStreamPropertyLatency: out = PropertyValue::of<UInt32>(0); return 0;
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat: out = PropertyValue::of(format()); return 0;
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats: {
      std::vector<AudioStreamRangedDescription> list;
      // Each rate becomes a range whose minimum and maximum are equal, meaning a discrete rate:
      // 44100 gives {44100, 44100}.
      for (Float64 r : device_.availableSampleRates()) list.push_back({floatFormat(r, channels_), {r, r}});
      out = PropertyValue::bytes(list.data(), list.size() * sizeof(list[0]));
      return 0;
    }
    default: return AudioObject::getProperty(a, q, out);
  }
}

}  // namespace audioserver
