/*
 * Presents one device of a driver as a server device, translating between AudioDevice calls and
 * the driver's function table. make() maps the driver's object IDs to global ones and builds the
 * stream and control objects; later calls reach the driver under the local IDs. startIO() fixes
 * the rate, tick conversion, supported operations and scratch buffer that cycleDueNs(),
 * readInput() and writeMix() then use without a lock. readInput() advances the cycle counter and
 * writeMix() reuses it, so within a cycle the read has to come first.
 */
#include "PlugInDevice.h"

#include "io/DeviceIO.h"
#include "state/ServerState.h"

#include <mach/mach_time.h>

#include <cmath>
#include <cstring>

namespace audioserver {

namespace {

Address globalAddress(UInt32 selector, UInt32 scope = kAudioObjectPropertyScopeGlobal) { return {selector, scope, 0}; }

// The IDs in a list-valued property of a driver object, in the driver's terms.
std::vector<AudioObjectID> localIDList(PlugIn& plugIn, AudioObjectID local, UInt32 selector) {
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, 0};
  // The size is asked first, then the data. A failure at either step gives an empty list, the same
  // result as for an object with no entries.
  UInt32 size = 0;
  if (plugIn.table().GetPropertyDataSize(plugIn.driver(), local, 0, &address, 0, nullptr, &size) != 0) return {};
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  UInt32 written = 0;
  if (ids.empty() ||
      plugIn.table().GetPropertyData(plugIn.driver(), local, 0, &address, 0, nullptr, size, &written, ids.data()) != 0)
    return {};
  // The driver may write less than it announced: 12 bytes announced and 8 written leaves two IDs,
  // not a third that is zero.
  ids.resize(written / sizeof(AudioObjectID));
  return ids;
}

}  // namespace

PlugInDevice::PlugInDevice(PlugIn& plugIn, AudioObjectID localID, AudioObjectID globalID)
    : AudioDevice(globalID, plugIn.readU32(localID, kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal,
                                           kAudioDeviceClassID)),
      plugIn_(plugIn),
      localID_(localID) {}

// Returns null as soon as one stream has a format the IO path cannot carry or repeats a direction,
// so a device is never returned with only some of its streams.
std::shared_ptr<PlugInDevice> PlugInDevice::make(PlugIn& plugIn, AudioObjectID localID,
                                                 std::vector<std::shared_ptr<AudioObject>>& controls) {
  ServerState& state = plugIn.state();
  const AudioObjectID globalID = state.newObjectID();
  plugIn.mapObject(localID, globalID);
  std::shared_ptr<PlugInDevice> device(new PlugInDevice(plugIn, localID, globalID));

  // Everything the device owns: streams become stream objects (IO needs their
  // direction and channels), the rest (controls) forwarding objects.
  UInt32 startingChannel[2] = {1, 1};
  for (AudioObjectID local : localIDList(plugIn, localID, kAudioObjectPropertyOwnedObjects)) {
    const AudioObjectID global = state.newObjectID();
    plugIn.mapObject(local, global);
    const UInt32 classID = plugIn.readU32(local, kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, 0);
    if (classID == kAudioStreamClassID) {
      const bool isInput = plugIn.readU32(local, kAudioStreamPropertyDirection, kAudioObjectPropertyScopeGlobal, 0) != 0;
      const AudioObjectPropertyAddress fmt{kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, 0};
      // Starts zeroed, so a driver that fills only part of the structure leaves zeros, not stray
      // values, for the checks below.
      AudioStreamBasicDescription format{};
      UInt32 size = 0;
      if (plugIn.table().GetPropertyData(plugIn.driver(), local, 0, &fmt, 0, nullptr, sizeof format, &size, &format) !=
              0 ||
          format.mChannelsPerFrame == 0 || format.mFormatID != kAudioFormatLinearPCM ||
          !(format.mFormatFlags & kAudioFormatFlagIsFloat) || format.mBitsPerChannel != 32 ||
          (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved))
        return nullptr;  // the IO path moves interleaved 32-bit float only
      // One stream per direction carries the device's IO.
      AudioObjectID& slot = isInput ? device->localInputStream_ : device->localOutputStream_;
      // Zero marks a free direction. A second stream in the same direction refuses the whole
      // device, because readInput() and writeMix() each address a single stream.
      if (slot != 0) return nullptr;
      slot = local;
      const UInt32 channels = format.mChannelsPerFrame;
      // Channels are numbered from 1 separately for output (index 0) and input (index 1).
      device->addStream(std::make_shared<PlugInStream>(plugIn, local, global, *device, isInput, channels,
                                                       startingChannel[isInput]));
      startingChannel[isInput] += channels;
    } else {
      const UInt32 baseClass = plugIn.readU32(local, kAudioObjectPropertyBaseClass, kAudioObjectPropertyScopeGlobal, 0);
      controls.push_back(std::make_shared<PlugInObject>(plugIn, local, global, classID, baseClass, globalID));
    }
  }
  return device;
}

std::string PlugInDevice::uid() const { return plugIn_.readText(localID_, kAudioDevicePropertyDeviceUID); }
std::string PlugInDevice::name() const { return plugIn_.readText(localID_, kAudioObjectPropertyName); }
std::string PlugInDevice::manufacturer() const { return plugIn_.readText(localID_, kAudioObjectPropertyManufacturer); }

UInt32 PlugInDevice::transportType() const {
  return plugIn_.readU32(localID_, kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal,
                         kAudioDeviceTransportTypeUnknown);
}

// Returns 0 when the driver gives no readable rate; startIO() relies on that to refuse.
Float64 PlugInDevice::nominalSampleRate() const {
  PropertyValue v;
  Float64 rate = 0;
  if (plugIn_.getProperty(localID_, globalAddress(kAudioDevicePropertyNominalSampleRate), {}, v) != 0 ||
      !valueAs(v, rate))
    return 0;
  return rate;
}

std::vector<Float64> PlugInDevice::availableSampleRates() const {
  PropertyValue v;
  std::vector<Float64> rates;
  if (plugIn_.getProperty(localID_, globalAddress(kAudioDevicePropertyAvailableNominalSampleRates), {}, v) != 0)
    return {nominalSampleRate()};
  // Takes the lower end of each range, so a fixed rate given as 48000 to 48000 is listed as 48000.
  // The bound drops an incomplete range at the end: 40 bytes hold two 16-byte ranges and yield two
  // rates.
  for (size_t at = 0; at + sizeof(AudioValueRange) <= v.data.size(); at += sizeof(AudioValueRange)) {
    AudioValueRange range;
    std::memcpy(&range, v.data.data() + at, sizeof range);
    rates.push_back(range.mMinimum);
  }
  return rates;
}

std::string PlugInDevice::describe() const {
  return AudioDevice::describe() + " plug-in=\"" + plugIn_.bundleID() + "\" local=" + std::to_string(localID_);
}

// Properties that the server itself keeps for every device, whatever its
// driver answers: they describe how the server runs the device (its streams'
// layout and format as clients see them, its IO cycle, whether it runs).
static bool serverOwned(UInt32 selector) {
  switch (selector) {
    case kAudioDevicePropertyStreamConfiguration:
    case kAudioDevicePropertyStreamFormat:
    case kAudioDevicePropertyBufferFrameSize:
    case kAudioDevicePropertyActualSampleRate:
    case kAudioDevicePropertyDeviceIsRunningSomewhere:
      return true;
    default:
      return false;
  }
}

// The driver's properties first; the server's own where the driver has none.
bool PlugInDevice::hasProperty(const Address& a) const {
  return plugIn_.hasProperty(localID_, a) || (serverOwned(a.selector) && AudioDevice::hasProperty(a));
}
bool PlugInDevice::isPropertySettable(const Address& a) const {
  // A property answered only by the server is not settable, which matches setProperty() having no
  // fallback to AudioDevice.
  return plugIn_.hasProperty(localID_, a) && plugIn_.isPropertySettable(localID_, a);
}
OSStatus PlugInDevice::getProperty(const Address& a, const PropertyValue& q, PropertyValue& out) const {
  // The same condition as the fallback in hasProperty(); other selectors go to the driver even
  // when it lacks them, so the error comes from that path.
  if (!plugIn_.hasProperty(localID_, a) && serverOwned(a.selector)) return AudioDevice::getProperty(a, q, out);
  return plugIn_.getProperty(localID_, a, q, out);
}
OSStatus PlugInDevice::setProperty(const Address& a, const PropertyValue& q, const PropertyValue& in,
                                   ChangeList& changes) {
  return plugIn_.setProperty(localID_, a, q, in, changes);
}

// Called with ServerState::mutex held, before the IO thread starts.
OSStatus PlugInDevice::startIO() {
  const Float64 rate = nominalSampleRate();
  // Written as a negation so that NaN is refused along with zero and negative rates, before the
  // division below.
  if (!(rate > 0)) return kAudioDeviceUnsupportedFormatError;
  // At 48000 Hz this is about 20833.3 ns for each frame.
  ioNsPerFrame_ = 1e9 / rate;
  mach_timebase_info_data_t timebase{1, 1};
  mach_timebase_info(&timebase);
  // Driver time stamps are in mach ticks while cycle times are in nanoseconds: a timebase of 125/3
  // makes a tick about 41.67 ns.
  ticksToNs_ = timebase.denom ? static_cast<double>(timebase.numer) / timebase.denom : 1.0;
  auto willDo = [&](UInt32 operation) {
    // A driver that leaves the answer untouched counts as not doing the operation.
    Boolean will = false, inPlace = true;
    plugIn_.table().WillDoIOOperation(plugIn_.driver(), localID_, 0, operation, &will, &inPlace);
    return will != 0;
  };
  doesReadInput_ = localInputStream_ != 0 && willDo(kAudioServerPlugInIOOperationReadInput);
  doesWriteMix_ = localOutputStream_ != 0 && willDo(kAudioServerPlugInIOOperationWriteMix);
  // Cycles run by the desktop's audio graph may be longer than our own.
  mixScratch_.assign(static_cast<size_t>(DeviceIO::kMaxGraphCycleFrames) * std::max<UInt32>(channelCount(false), 1), 0.f);
  cycleCounter_ = 0;
  // Comes last, so the values the cycle methods read are set before the driver starts.
  return plugIn_.table().StartIO(plugIn_.driver(), localID_, 0);
}

// Called with ServerState::mutex held, after the IO thread has ended.
void PlugInDevice::stopIO() { plugIn_.table().StopIO(plugIn_.driver(), localID_, 0); }

// Called on the IO thread. The host time of sample cycle * bufferFrames on the
// timeline of the driver's latest zero time stamp.
uint64_t PlugInDevice::cycleDueNs(uint64_t startNs, uint64_t cycle) const {
  Float64 zeroSample = 0;
  UInt64 zeroHost = 0, seed = 0;
  // Without a time stamp the cycle falls back to the base class's timing, which works from
  // startNs.
  if (plugIn_.table().GetZeroTimeStamp(plugIn_.driver(), localID_, 0, &zeroSample, &zeroHost, &seed) != 0)
    return AudioDevice::cycleDueNs(startNs, cycle);
  // For example, at 48000 Hz with the latest stamp putting sample 48000 at 10 s, cycle 100 starts
  // at sample 51200. That is 3200 frames later, so it is due at about 10.0667 s. A sample before
  // the stamp gives a negative distance and an earlier time.
  const double sample = static_cast<double>(cycle) * kBufferFrames;
  const double ns = static_cast<double>(zeroHost) * ticksToNs_ + (sample - zeroSample) * ioNsPerFrame_;
  // Converting a negative double to an unsigned integer is undefined, so such a time becomes 0.
  return ns > 0 ? static_cast<uint64_t>(std::llround(ns)) : 0;
}

// Called on the IO thread.
void PlugInDevice::runOperation(UInt32 operation, AudioObjectID stream, Float64 inputTime, Float64 outputTime,
                                UInt32 frames, void* buffer) {
  // Only sample times are filled in and flagged valid; host times stay zero and unflagged, so a
  // driver can tell not to use them.
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mIOCycleCounter = cycleCounter_;
  cycle.mNominalIOBufferFrameSize = kBufferFrames;
  cycle.mInputTime.mSampleTime = inputTime;
  cycle.mInputTime.mFlags = kAudioTimeStampSampleTimeValid;
  cycle.mOutputTime.mSampleTime = outputTime;
  cycle.mOutputTime.mFlags = kAudioTimeStampSampleTimeValid;
  cycle.mMainTime.mSampleTime = outputTime;
  cycle.mMainTime.mFlags = kAudioTimeStampSampleTimeValid;
  AudioServerPlugInDriverInterface& t = plugIn_.table();
  // The three calls form one bracket and must name the same operation, frame count and cycle. The
  // last argument of DoIOOperation is the secondary buffer: null, because data is passed in the
  // main buffer alone.
  t.BeginIOOperation(plugIn_.driver(), localID_, 0, operation, frames, &cycle);
  t.DoIOOperation(plugIn_.driver(), localID_, stream, 0, operation, frames, &cycle, buffer, nullptr);
  t.EndIOOperation(plugIn_.driver(), localID_, 0, operation, frames, &cycle);
}

// Called on the IO thread: the frames of the previous cycle.
void PlugInDevice::readInput(Float64 sampleTime, UInt32 frames, float* interleaved) {
  // Counted before the early return, so a device without input still gets a new number for each
  // cycle's mix.
  ++cycleCounter_;
  if (!doesReadInput_) {
    AudioDevice::readInput(sampleTime, frames, interleaved);
    return;
  }
  // With sampleTime 1024 and 512 frames, the input time is 512: the driver hands out samples 512
  // to 1023, which are complete by now.
  runOperation(kAudioServerPlugInIOOperationReadInput, localInputStream_, sampleTime - frames, sampleTime, frames,
               interleaved);
}

// Called on the IO thread. The driver works in place, so the mix goes through
// a buffer of our own.
void PlugInDevice::writeMix(Float64 sampleTime, UInt32 frames, const float* interleaved) {
  if (!doesWriteMix_) return;
  const size_t samples = static_cast<size_t>(frames) * channelCount(false);
  // A mix larger than the scratch buffer is dropped, not grown into, since allocating could stall
  // the audio thread.
  if (samples > mixScratch_.size()) return;
  std::memcpy(mixScratch_.data(), interleaved, samples * sizeof(float));
  // Passes the same pair of times as readInput(), so both operations of a cycle describe it alike
  // to the driver.
  runOperation(kAudioServerPlugInIOOperationWriteMix, localOutputStream_, sampleTime - frames, sampleTime, frames,
               mixScratch_.data());
}

PlugInStream::PlugInStream(PlugIn& plugIn, AudioObjectID localID, AudioObjectID globalID, const AudioDevice& device,
                           bool isInput, UInt32 channels, UInt32 startingChannel)
    : AudioStreamObject(globalID, device, isInput, channels, startingChannel), plugIn_(plugIn), localID_(localID) {}

// Unlike the device, a stream has no server-kept fallback: these four methods forward to the
// driver under the stream's local ID, bypassing what AudioStreamObject would answer.
bool PlugInStream::hasProperty(const Address& a) const { return plugIn_.hasProperty(localID_, a); }
bool PlugInStream::isPropertySettable(const Address& a) const { return plugIn_.isPropertySettable(localID_, a); }
OSStatus PlugInStream::getProperty(const Address& a, const PropertyValue& q, PropertyValue& out) const {
  return plugIn_.getProperty(localID_, a, q, out);
}
OSStatus PlugInStream::setProperty(const Address& a, const PropertyValue& q, const PropertyValue& in,
                                   ChangeList& changes) {
  return plugIn_.setProperty(localID_, a, q, in, changes);
}

}  // namespace audioserver
