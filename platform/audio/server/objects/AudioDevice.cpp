/*
 * Holds what device kinds have in common: property answers built from the virtual getters and the
 * stream list, and default IO that reads silence, discards the mix and paces cycles by the nominal
 * rate. A kind changes most answers by overriding a getter such as bufferFrameSize, not the
 * property switch. A rate request runs through setProperty to changeNominalSampleRate, then to the
 * change list, and last to the devices that follow this one's clock. hasProperty and getProperty
 * list their selectors separately, so a new property has to be added to both.
 */
#include "AudioDevice.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace audioserver {

AudioDevice::AudioDevice(AudioObjectID id, AudioClassID classID)
    : AudioObject(id, classID, kAudioObjectClassID, kAudioObjectSystemObject) {}

// Refuses by default, so a device has a fixed rate unless its kind overrides this.
OSStatus AudioDevice::changeNominalSampleRate(Float64) { return kAudioHardwareIllegalOperationError; }

UInt32 AudioDevice::channelCount(bool input) const {
  UInt32 n = 0;
  for (const auto& s : streams_)
    if (s->isInput() == input) n += s->channels();
  return n;
}

std::vector<AudioObjectID> AudioDevice::ownedObjects() const {
  std::vector<AudioObjectID> ids;
  for (const auto& s : streams_) ids.push_back(s->objectID());
  return ids;
}

// Gives the shortest text that reads back as the same double: 48000 stays "48000", while 100000
// becomes "1e+05". to_chars writes no terminating zero, hence the string is built up to r.ptr.
static std::string shortestNumber(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string AudioDevice::describe() const {
  return "device uid=\"" + uid() + "\" name=\"" + name() + "\" in=" + std::to_string(channelCount(true)) +
         " out=" + std::to_string(channelCount(false)) + " rate=" + shortestNumber(nominalSampleRate()) +
         (running.load() ? " running" : "");
}

// A snapshot of the getters at the time of the call; a copy kept by the caller does not follow
// later changes.
DeviceIOFormat AudioDevice::ioFormat() const {
  return {nominalSampleRate(), channelCount(true), channelCount(false), bufferFrameSize()};
}

uint64_t AudioDevice::cycleDueNs(uint64_t startNs, uint64_t cycle) const {
  // Simulated hardware runs on the monotonic clock at its nominal rate.
  const DeviceIOFormat f = ioFormat();
  // Computed from the start each time instead of adding up rounded periods, so rounding never
  // accumulates. With 512 frames at 48000, cycle 1 is due after 10666667 ns and cycle 3 after
  // exactly 32000000, where three rounded periods would give 32000001. Since the current format is
  // applied to all cycles since startNs, a new rate or buffer size needs a new startNs.
  return startNs + static_cast<uint64_t>(std::llround(static_cast<double>(cycle) * f.bufferFrames * 1e9 / f.sampleRate));
}

void AudioDevice::readInput(Float64, UInt32 frames, float* interleaved) {
  std::memset(interleaved, 0, sizeof(float) * frames * channelCount(true));
}

void AudioDevice::writeMix(Float64, UInt32, const float*) {}

static bool scopeMatches(UInt32 scope, const AudioStreamObject& s) {
  // Global and wildcard take both sides. Otherwise the input scope takes input streams, and any
  // other scope value counts as output.
  return scope == kAudioObjectPropertyScopeGlobal || scope == kAudioObjectPropertyScopeWildcard ||
         (scope == kAudioObjectPropertyScopeInput) == s.isInput();
}

bool AudioDevice::hasProperty(const Address& a) const {
  switch (a.selector) {
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyManufacturer:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioDevicePropertyTransportType:
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioDevicePropertyDeviceIsRunning:
    case kAudioDevicePropertyDeviceIsRunningSomewhere:
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset:
    case kAudioDevicePropertyStreams:
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyAvailableNominalSampleRates:
    case kAudioDevicePropertyIsHidden:
    case kAudioDevicePropertyBufferFrameSize:
    case kAudioDevicePropertyZeroTimeStampPeriod:
    case kAudioDevicePropertyActualSampleRate:
      return true;
    case kAudioDevicePropertyStreamConfiguration:
    case kAudioDevicePropertyStreamFormat:
      return a.scope == kAudioObjectPropertyScopeInput || a.scope == kAudioObjectPropertyScopeOutput ||
             a.scope == kAudioObjectPropertyScopeGlobal;
    default:
      return AudioObject::hasProperty(a);
  }
}

bool AudioDevice::isPropertySettable(const Address& a) const {
  // With a single available rate there is nothing to choose, so the rate is reported as read-only.
  return a.selector == kAudioDevicePropertyNominalSampleRate && availableSampleRates().size() > 1;
}

OSStatus AudioDevice::getProperty(const Address& a, const PropertyValue& q, PropertyValue& out) const {
  switch (a.selector) {
    case kAudioObjectPropertyName: out = PropertyValue::text(name()); return 0;
    case kAudioObjectPropertyManufacturer: out = PropertyValue::text(manufacturer()); return 0;
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID: out = PropertyValue::text(uid()); return 0;
    case kAudioDevicePropertyTransportType: out = PropertyValue::of<UInt32>(transportType()); return 0;
    case kAudioDevicePropertyDeviceIsAlive: out = PropertyValue::of<UInt32>(1); return 0;
    case kAudioDevicePropertyDeviceIsRunning:
    case kAudioDevicePropertyDeviceIsRunningSomewhere: out = PropertyValue::of<UInt32>(running.load() ? 1 : 0); return 0;
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice: {
      // Anything but the input scope asks about output. A device with 2 input channels and no
      // output answers 1 for the input scope and 0 for the global one.
      bool input = a.scope == kAudioObjectPropertyScopeInput;
      out = PropertyValue::of<UInt32>(channelCount(input) > 0 ? 1 : 0);
      return 0;
    }
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset:
    case kAudioDevicePropertyIsHidden: out = PropertyValue::of<UInt32>(0); return 0;
    case kAudioDevicePropertyBufferFrameSize:
    case kAudioDevicePropertyZeroTimeStampPeriod: out = PropertyValue::of<UInt32>(bufferFrameSize()); return 0;
    case kAudioDevicePropertyStreams: {
      std::vector<AudioObjectID> ids;
      for (const auto& s : streams_)
        if (scopeMatches(a.scope, *s)) ids.push_back(s->objectID());
      out = idList(ids);
      return 0;
    }
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyActualSampleRate: out = PropertyValue::of<Float64>(nominalSampleRate()); return 0;
    case kAudioDevicePropertyAvailableNominalSampleRates: {
      std::vector<AudioValueRange> ranges;
      // Rates are discrete, so each becomes a range whose ends are equal: 44100 is given as
      // {44100, 44100}.
      for (Float64 r : availableSampleRates()) ranges.push_back({r, r});
      out = PropertyValue::bytes(ranges.data(), ranges.size() * sizeof(AudioValueRange));
      return 0;
    }
    case kAudioDevicePropertyStreamConfiguration: {
      // AudioBufferList: a count, then one AudioBuffer per stream of that side.
      std::vector<AudioBuffer> buffers;
      // Describes the layout only: the byte size is 0 and the data pointer null, as no audio is
      // attached.
      for (const auto& s : streams_)
        if (scopeMatches(a.scope, *s)) buffers.push_back({s->channels(), 0, nullptr});
      // Sized from the offset of mBuffers because sizeof(AudioBufferList) already includes one
      // buffer. With 64-bit pointers the header takes 8 bytes and each buffer 16, so two streams
      // give 40 bytes and no streams give 8.
      std::string bytes(offsetof(AudioBufferList, mBuffers) + buffers.size() * sizeof(AudioBuffer), '\0');
      UInt32 count = static_cast<UInt32>(buffers.size());
      std::memcpy(bytes.data(), &count, sizeof count);
      if (!buffers.empty())
        std::memcpy(bytes.data() + offsetof(AudioBufferList, mBuffers), buffers.data(), buffers.size() * sizeof(AudioBuffer));
      out = PropertyValue::bytes(bytes.data(), bytes.size());
      return 0;
    }
    case kAudioDevicePropertyStreamFormat: {
      // The first matching stream speaks for the device; in the global scope that may be an input
      // or an output stream, whichever was added first.
      for (const auto& s : streams_)
        if (scopeMatches(a.scope, *s)) {
          out = PropertyValue::of(s->format());
          return 0;
        }
      return kAudioHardwareUnknownPropertyError;
    }
    default: return AudioObject::getProperty(a, q, out);
  }
}

void AudioDevice::announceRateChange(ChangeList& changes) const {
  // Only addresses are queued, not values, so the new rate must be in place before listeners come
  // to read it. The streams are included because their format carries the rate.
  for (UInt32 sel : {kAudioDevicePropertyNominalSampleRate, kAudioDevicePropertyActualSampleRate})
    changes.push_back({objectID(), {sel, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}});
  for (const auto& st : streams_)
    changes.push_back({st->objectID(), {kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, 0}});
}

OSStatus AudioDevice::setProperty(const Address& a, const PropertyValue& q, const PropertyValue& in, ChangeList& changes) {
  if (a.selector == kAudioDevicePropertyNominalSampleRate) {
    Float64 rate = 0;
    if (!valueAs(in, rate)) return kAudioHardwareBadPropertySizeError;
    // Setting the rate already in use succeeds without queuing a change, so listeners are not
    // woken for nothing.
    if (rate == nominalSampleRate()) return 0;
    OSStatus s = changeNominalSampleRate(rate);
    // A refused rate leaves the change list and the followers untouched.
    if (s == 0) {
      announceRateChange(changes);
      // Followers are held weakly, so a device that has gone is dropped here instead of being kept
      // alive by its clock. Those left are told the rate read back from this device, and add their
      // own changes to the same list, so one request reports them all.
      std::erase_if(rateFollowers_, [](const std::weak_ptr<AudioDevice>& f) { return f.expired(); });
      for (const auto& weak : rateFollowers_)
        if (auto follower = weak.lock()) follower->clockRateChanged(nominalSampleRate(), changes);
    }
    return s;
  }
  return AudioObject::setProperty(a, q, in, changes);
}

}  // namespace audioserver
