// The object tree (plug-in 1, device 2, streams 3 and 4, input volume 5,
// input mute 6) and every property it answers.
//
// Called on arbitrary server threads, concurrently with IO. The selector
// decides; scope matters only where a property differs between the input and
// output sides, and then any scope other than input or output counts as global.
#include "DriverInterface.h"
#include "DriverState.h"
#include "VolumeScale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

// Answers queries about a virtual audio device: which properties its objects have, which can be
// set, how large they are and what they hold. The get and set entry points dispatch on the object
// ID to one function per kind of object, and the getters write through a Reply, which does the
// size checks. Volume and mute live here as atomics, while the sample rate, client count and host
// pointer are read under gStateLock. A new sample rate is not stored here but requested from the
// host. objectHasSelector, propertySize and the getters must agree on every property.
std::atomic<Float32> gInputVolumeScalar{1.0f};
// Holds only 0 or 1, because setMute normalises what it stores. It starts unmuted, just as the
// volume starts at full scale, which is 0 dB.
std::atomic<UInt32> gInputMute{0};

// An atomic that is not lock-free may take a hidden lock, and a property call holding it could
// then stall the IO thread. Checking at compile time stops the build on such a platform.
static_assert(std::atomic<Float32>::is_always_lock_free && std::atomic<UInt32>::is_always_lock_free,
              "volume and mute are read on the IO thread");

namespace {

// Constant strings, looked up once; they live as long as the process.
CFStringRef manufacturerString() {
  // This cached reference is never released. Reply::string adds one more for each caller, so a
  // caller's release leaves this one intact.
  static const CFStringRef s = CFSTR("Ombrel (Kalvun)");
  return s;
}
CFStringRef deviceNameString() {
  static const CFStringRef s = CFSTR("Ombrel - 虚拟麦克风");
  return s;
}
CFStringRef deviceUIDString() {
  // The UID property and the plug-in's UID lookup share this one string, so the host can turn the
  // answer back into the device ID. Clients commonly save device UIDs, and to them a changed
  // string is a different device.
  static const CFStringRef s = CFSTR("com.orvaneworks.virtualmic");
  return s;
}
CFStringRef modelUIDString() {
  static const CFStringRef s = CFSTR("com.orvaneworks.virtualmic.model");
  return s;
}
CFStringRef resourceBundleString() {
  static const CFStringRef s = CFSTR("");
  return s;
}

// The three cases a scope is reduced to. The element of an address plays no part in the answers.
enum class Side { Global, Input, Output };

Side sideOf(const AudioObjectPropertyAddress& address) {
  if (address.mScope == kAudioObjectPropertyScopeInput) return Side::Input;
  if (address.mScope == kAudioObjectPropertyScopeOutput) return Side::Output;
  return Side::Global;
}

// Relies on the IDs running without a gap from the plug-in object to the mute control, 1 to 6. ID
// 0, kAudioObjectUnknown, falls below the range. An object numbered after the mute control needs
// the upper bound moved.
bool isKnownObject(AudioObjectID objectID) {
  return objectID >= kAudioObjectPlugInObject && objectID <= kInputMuteObjectID;
}

bool listed(AudioObjectPropertySelector selector, std::initializer_list<AudioObjectPropertySelector> selectors) {
  return std::find(selectors.begin(), selectors.end(), selector) != selectors.end();
}

// Decides which selectors belong to which object, for both Orvane_HasProperty and propertySize. A
// selector missing here is reported as absent and has no size, even if a getter would answer it.
// Scope is not looked at, and an unknown object has no selectors.
bool objectHasSelector(AudioObjectID objectID, AudioObjectPropertySelector selector) {
  switch (objectID) {
    case kAudioObjectPlugInObject:
      return listed(selector, {kAudioObjectPropertyBaseClass, kAudioObjectPropertyClass, kAudioObjectPropertyOwner,
                               kAudioObjectPropertyManufacturer, kAudioObjectPropertyOwnedObjects,
                               kAudioPlugInPropertyDeviceList, kAudioPlugInPropertyTranslateUIDToDevice,
                               kAudioPlugInPropertyResourceBundle});
    case kDeviceObjectID:
      return listed(selector,
                    {kAudioObjectPropertyBaseClass, kAudioObjectPropertyClass, kAudioObjectPropertyOwner,
                     kAudioObjectPropertyName, kAudioObjectPropertyManufacturer, kAudioObjectPropertyOwnedObjects,
                     kAudioObjectPropertyControlList, kAudioDevicePropertyDeviceUID, kAudioDevicePropertyModelUID,
                     kAudioDevicePropertyTransportType, kAudioDevicePropertyRelatedDevices,
                     kAudioDevicePropertyClockDomain, kAudioDevicePropertyDeviceIsAlive,
                     kAudioDevicePropertyDeviceIsRunning, kAudioDevicePropertyDeviceCanBeDefaultDevice,
                     kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, kAudioDevicePropertyLatency,
                     kAudioDevicePropertySafetyOffset, kAudioDevicePropertyStreams,
                     kAudioDevicePropertyNominalSampleRate, kAudioDevicePropertyAvailableNominalSampleRates,
                     kAudioDevicePropertyIsHidden, kAudioDevicePropertyPreferredChannelsForStereo,
                     kAudioDevicePropertyPreferredChannelLayout, kAudioDevicePropertyZeroTimeStampPeriod});
    // Both streams have the same properties. Only the direction and the terminal type that
    // getStreamProperty gives differ between them.
    case kInputStreamObjectID:
    case kOutputStreamObjectID:
      return listed(selector, {kAudioObjectPropertyBaseClass, kAudioObjectPropertyClass, kAudioObjectPropertyOwner,
                               kAudioStreamPropertyIsActive, kAudioStreamPropertyDirection,
                               kAudioStreamPropertyTerminalType, kAudioStreamPropertyStartingChannel,
                               kAudioStreamPropertyLatency, kAudioStreamPropertyVirtualFormat,
                               kAudioStreamPropertyPhysicalFormat, kAudioStreamPropertyAvailableVirtualFormats,
                               kAudioStreamPropertyAvailablePhysicalFormats});
    case kInputVolumeObjectID:
      return listed(selector, {kAudioObjectPropertyBaseClass, kAudioObjectPropertyClass, kAudioObjectPropertyOwner,
                               kAudioControlPropertyScope, kAudioControlPropertyElement,
                               kAudioLevelControlPropertyScalarValue, kAudioLevelControlPropertyDecibelValue,
                               kAudioLevelControlPropertyDecibelRange,
                               kAudioLevelControlPropertyConvertScalarToDecibels,
                               kAudioLevelControlPropertyConvertDecibelsToScalar});
    case kInputMuteObjectID:
      return listed(selector, {kAudioObjectPropertyBaseClass, kAudioObjectPropertyClass, kAudioObjectPropertyOwner,
                               kAudioControlPropertyScope, kAudioControlPropertyElement,
                               kAudioBooleanControlPropertyValue});
    default:
      return false;
  }
}

// The device's owned objects and streams differ by side.
constexpr AudioObjectID kOwnedGlobal[] = {kInputStreamObjectID, kOutputStreamObjectID, kInputVolumeObjectID,
                                          kInputMuteObjectID};
// The volume and mute controls act on the input side, so they are listed here and not under the
// output side.
constexpr AudioObjectID kOwnedInput[] = {kInputStreamObjectID, kInputVolumeObjectID, kInputMuteObjectID};
constexpr AudioObjectID kOwnedOutput[] = {kOutputStreamObjectID};
constexpr AudioObjectID kStreamsGlobal[] = {kInputStreamObjectID, kOutputStreamObjectID};
constexpr AudioObjectID kControls[] = {kInputVolumeObjectID, kInputMuteObjectID};

// Points at one of the constant arrays above, so nothing is owned or freed. The count is written
// by hand in deviceOwnedObjects and has to change with the array.
struct IDList {
  const AudioObjectID* ids;
  UInt32 count;
};

// Serves both the size query and the data query, so the two agree: the output side gives 1 ID, or
// 4 bytes, and the global side 4 IDs, or 16 bytes.
IDList deviceOwnedObjects(Side side) {
  switch (side) {
    case Side::Input:
      return {kOwnedInput, 3};
    case Side::Output:
      return {kOwnedOutput, 1};
    case Side::Global:
      break;
  }
  return {kOwnedGlobal, 4};
}

// Each range has equal ends, which offers one fixed rate rather than a span. setNominalSampleRate
// accepts the same two rates and availableFormats takes these entries by index, so the three have
// to change together.
constexpr AudioValueRange kAvailableRates[] = {{kSampleRate44100, kSampleRate44100},
                                               {kSampleRate48000, kSampleRate48000}};

// Packed float PCM without the non-interleaved flag, so the channels of a frame lie side by side
// in one buffer. The rate is the only part that varies.
AudioStreamBasicDescription streamFormat(Float64 sampleRate) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = sampleRate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = kBytesPerFrame;
  // In linear PCM a packet is a single frame, which is why bytes per packet and bytes per frame
  // use the same constant.
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = kBytesPerFrame;
  format.mChannelsPerFrame = kChannelsPerFrame;
  format.mBitsPerChannel = 32;
  format.mReserved = 0;
  return format;
}

// Wraps the array so that a function can return it by value, and so that sizeof gives the full
// size of the property.
struct AvailableFormats {
  AudioStreamRangedDescription entries[2];
};

// The order follows kAvailableRates, so the rate inside each format matches the range stored next
// to it.
AvailableFormats availableFormats() {
  AvailableFormats formats{};
  formats.entries[0].mFormat = streamFormat(kSampleRate44100);
  formats.entries[0].mSampleRateRange = kAvailableRates[0];
  formats.entries[1].mFormat = streamFormat(kSampleRate48000);
  formats.entries[1].mSampleRateRange = kAvailableRates[1];
  return formats;
}

// An AudioChannelLayout with its two descriptions inline: 52 bytes.
struct StereoChannelLayout {
  AudioChannelLayoutTag mChannelLayoutTag;
  UInt32 mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  AudioChannelDescription mChannelDescriptions[2];
};
// The system's AudioChannelLayout ends in an array declared with one element. Here three 4-byte
// fields and two 20-byte descriptions make 12 + 40 = 52 with no padding, so a client can read the
// bytes as an AudioChannelLayout.
static_assert(sizeof(StereoChannelLayout) == 52, "the preferred layout is 52 bytes");

StereoChannelLayout preferredLayout() {
  StereoChannelLayout layout{};
  // This tag tells the reader to take the channels from the descriptions, so the bitmap stays 0.
  // The description count has to match the length of the array.
  layout.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
  layout.mChannelBitmap = 0;
  layout.mNumberChannelDescriptions = 2;
  layout.mChannelDescriptions[0].mChannelLabel = kAudioChannelLabel_Left;
  layout.mChannelDescriptions[1].mChannelLabel = kAudioChannelLabel_Right;
  return layout;
}

// Copies the rate out so that the lock is held only for the read. The lock is not recursive, so a
// caller must not already hold gStateLock.
Float64 lockedSampleRate() {
  os_unfair_lock_lock(&gStateLock);
  const Float64 rate = gSampleRate;
  os_unfair_lock_unlock(&gStateLock);
  return rate;
}

// Reduces the client count to a flag: 0 clients give 0 and 3 clients give 1. The answer can be out
// of date as soon as the lock is released.
UInt32 lockedIsRunning() {
  os_unfair_lock_lock(&gStateLock);
  const UInt32 running = gIOClientCount > 0 ? 1 : 0;
  os_unfair_lock_unlock(&gStateLock);
  return running;
}

// Where one GetPropertyData call writes its answer.
struct Reply {
  // The room in outData, in bytes. Both pointers belong to the caller and must not be null, which
  // Orvane_GetPropertyData checks before it builds a Reply.
  UInt32 capacity;
  UInt32* outSize;
  void* outData;

  // One value: all of it, or kAudioHardwareBadPropertySizeError.
  template <typename T>
  OSStatus value(const T& v) const {
    // The check comes before any write, so with a short buffer both outData and outSize stay as
    // they were.
    if (capacity < sizeof(T)) return kAudioHardwareBadPropertySizeError;
    // Copying bytes makes no assumption about the alignment of the caller's buffer. T may also be
    // an array type, and sizeof(T) then covers all its elements.
    std::memcpy(outData, &v, sizeof(T));
    *outSize = sizeof(T);
    return kAudioHardwareNoError;
  }

  // A list: as many whole entries as fit, possibly none.
  template <typename T>
  OSStatus list(const T* entries, UInt32 count) const {
    // The integer division drops a partial entry: with 4 IDs and room for 10 bytes, 10 / 4 = 2
    // entries are copied and the reported size is 8.
    const UInt32 fitting = std::min<UInt32>(count, capacity / sizeof(T));
    if (fitting > 0) std::memcpy(outData, entries, fitting * sizeof(T));
    *outSize = fitting * static_cast<UInt32>(sizeof(T));
    return kAudioHardwareNoError;
  }

  // A string, handed out with an added reference that the caller releases.
  OSStatus string(CFStringRef s) const {
    // Tested before the retain, so a refused request leaves no extra reference behind.
    if (capacity < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
    CFRetain(s);
    // The reference itself is copied, not the characters, so the size is that of a pointer
    // whatever the length of the string.
    std::memcpy(outData, &s, sizeof(s));
    *outSize = sizeof(CFStringRef);
    return kAudioHardwareNoError;
  }
};

// The full size of each property; 0 when the object does not have it.
UInt32 propertySize(AudioObjectID objectID, const AudioObjectPropertyAddress& address) {
  // Covers unknown objects too, as objectHasSelector gives false for them. Past this line the
  // selector is known to belong to the object, so the default branches below can return a size
  // without checking again.
  if (!objectHasSelector(objectID, address.mSelector)) return 0;
  const auto id4 = static_cast<UInt32>(sizeof(AudioObjectID));
  const auto ptr = static_cast<UInt32>(sizeof(CFStringRef));
  // String properties have the same size on every object that has them, so they are settled before
  // the split by object.
  switch (address.mSelector) {
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertyName:
    case kAudioPlugInPropertyResourceBundle:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
      return ptr;
    default:
      break;
  }
  if (objectID == kDeviceObjectID) {
    switch (address.mSelector) {
      case kAudioObjectPropertyOwnedObjects:
        return deviceOwnedObjects(sideOf(address)).count * id4;
      case kAudioObjectPropertyControlList:
        return 2 * id4;
      case kAudioDevicePropertyStreams:
        // Matches what getDeviceProperty writes: 8 bytes for both streams under global scope, 4
        // for the single stream of one side.
        return sideOf(address) == Side::Global ? 2 * id4 : id4;
      case kAudioDevicePropertyNominalSampleRate:
        return sizeof(Float64);
      case kAudioDevicePropertyAvailableNominalSampleRates:
        // Two ranges of two Float64 values each make 2 * 16 = 32 bytes.
        return sizeof(kAvailableRates);
      case kAudioDevicePropertyPreferredChannelsForStereo:
        return 2 * sizeof(UInt32);
      case kAudioDevicePropertyPreferredChannelLayout:
        return sizeof(StereoChannelLayout);
      default:
        // The remaining device properties are class IDs, object IDs, flags and counts, each 4
        // bytes wide. A new property of another width needs its own case above, or callers are
        // told the wrong buffer size.
        return sizeof(UInt32);
    }
  }
  switch (address.mSelector) {
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
      return sizeof(AudioStreamBasicDescription);
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
      // Each entry is a 40-byte format and a 16-byte rate range, so the two make 2 * 56 = 112
      // bytes.
      return sizeof(AvailableFormats);
    case kAudioLevelControlPropertyDecibelRange:
      return sizeof(AudioValueRange);
    default:
      // Also covers the Float32 volume values, which are as wide as a UInt32, and the plug-in
      // properties that hold one object ID.
      return sizeof(UInt32);
  }
}

// The UID to translate arrives as the qualifier, a buffer holding one CFStringRef. A missing
// qualifier, or one of another size, counts as no match.
bool qualifierIsDeviceUID(UInt32 qualifierDataSize, const void* qualifierData) {
  if (qualifierDataSize != sizeof(CFStringRef) || qualifierData == nullptr) return false;
  CFStringRef uid = nullptr;
  std::memcpy(&uid, qualifierData, sizeof(uid));
  // CFEqual must not be given a null reference, so the null test has to come first. The comparison
  // is by content, so the caller's string need not be the same object.
  return uid != nullptr && CFEqual(uid, deviceUIDString());
}

OSStatus getPlugInProperty(const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                           const void* qualifierData, const Reply& reply) {
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return reply.value<AudioClassID>(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
      return reply.value<AudioClassID>(kAudioPlugInClassID);
    case kAudioObjectPropertyOwner:
      // The plug-in is the root of the tree, so it has no owner to name.
      return reply.value<AudioObjectID>(kAudioObjectUnknown);
    case kAudioObjectPropertyManufacturer:
      return reply.string(manufacturerString());
    // There is a single device, so both lists hold one ID and are answered as a plain value. A
    // buffer too small for it gives an error, not an empty list.
    case kAudioObjectPropertyOwnedObjects:
    case kAudioPlugInPropertyDeviceList:
      return reply.value<AudioObjectID>(kDeviceObjectID);
    // A UID that does not match is no error: the call succeeds and the answer is
    // kAudioObjectUnknown.
    case kAudioPlugInPropertyTranslateUIDToDevice:
      return reply.value<AudioObjectID>(qualifierIsDeviceUID(qualifierDataSize, qualifierData)
                                            ? AudioObjectID{kDeviceObjectID}
                                            : AudioObjectID{kAudioObjectUnknown});
    case kAudioPlugInPropertyResourceBundle:
      return reply.string(resourceBundleString());
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus getDeviceProperty(const AudioObjectPropertyAddress& address, const Reply& reply) {
  const Side side = sideOf(address);
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return reply.value<AudioClassID>(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
      return reply.value<AudioClassID>(kAudioDeviceClassID);
    case kAudioObjectPropertyOwner:
      return reply.value<AudioObjectID>(kAudioObjectPlugInObject);
    case kAudioObjectPropertyName:
      return reply.string(deviceNameString());
    case kAudioObjectPropertyManufacturer:
      return reply.string(manufacturerString());
    case kAudioObjectPropertyOwnedObjects: {
      const IDList owned = deviceOwnedObjects(side);
      return reply.list(owned.ids, owned.count);
    }
    case kAudioObjectPropertyControlList:
      return reply.list(kControls, 2);
    case kAudioDevicePropertyDeviceUID:
      return reply.string(deviceUIDString());
    case kAudioDevicePropertyModelUID:
      return reply.string(modelUIDString());
    case kAudioDevicePropertyTransportType:
      return reply.value<UInt32>(kAudioDeviceTransportTypeVirtual);
    case kAudioDevicePropertyRelatedDevices:
      return reply.value<AudioObjectID>(kDeviceObjectID);
    // One zero serves four meanings: an unspecified clock domain, no added latency, no safety
    // offset and not hidden.
    case kAudioDevicePropertyClockDomain:
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset:
    case kAudioDevicePropertyIsHidden:
      return reply.value<UInt32>(0);
    case kAudioDevicePropertyDeviceIsAlive:
      return reply.value<UInt32>(1);
    case kAudioDevicePropertyDeviceIsRunning:
      return reply.value<UInt32>(lockedIsRunning());
    // Only a query with input scope gets 1. A global query gets 0, just like an output one.
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
      // A default input, never a default output.
      return reply.value<UInt32>(side == Side::Input ? 1 : 0);
    case kAudioDevicePropertyStreams:
      if (side == Side::Input) return reply.value<AudioObjectID>(kInputStreamObjectID);
      if (side == Side::Output) return reply.value<AudioObjectID>(kOutputStreamObjectID);
      return reply.list(kStreamsGlobal, 2);
    case kAudioDevicePropertyNominalSampleRate:
      return reply.value<Float64>(lockedSampleRate());
    case kAudioDevicePropertyAvailableNominalSampleRates:
      return reply.list(kAvailableRates, 2);
    case kAudioDevicePropertyPreferredChannelsForStereo: {
      // Channel numbers count from 1. The array goes out as one value, so the caller gets both
      // numbers, 8 bytes, or an error, never just the left channel.
      const UInt32 channels[2] = {1, 2};
      return reply.value(channels);
    }
    case kAudioDevicePropertyPreferredChannelLayout:
      return reply.value(preferredLayout());
    // The host expects successive zero time stamps to lie this many frames apart, so the code that
    // produces them has to use the same period.
    case kAudioDevicePropertyZeroTimeStampPeriod:
      return reply.value<UInt32>(kRingFrames);
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// Called only with the two stream IDs, so an ID that is not the input stream is taken to be the
// output stream.
OSStatus getStreamProperty(AudioObjectID objectID, const AudioObjectPropertyAddress& address, const Reply& reply) {
  const bool input = objectID == kInputStreamObjectID;
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return reply.value<AudioClassID>(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
      return reply.value<AudioClassID>(kAudioStreamClassID);
    case kAudioObjectPropertyOwner:
      return reply.value<AudioObjectID>(kDeviceObjectID);
    case kAudioStreamPropertyIsActive:
    case kAudioStreamPropertyStartingChannel:
      return reply.value<UInt32>(1);
    // By Core Audio's convention 1 marks an input stream and 0 an output stream.
    case kAudioStreamPropertyDirection:
      return reply.value<UInt32>(input ? 1 : 0);
    case kAudioStreamPropertyTerminalType:
      return reply.value<UInt32>(input ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeSpeaker);
    case kAudioStreamPropertyLatency:
      return reply.value<UInt32>(0);
    // Both formats are the same description, built with the rate now in force, so a stream's
    // format follows the device's nominal rate.
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
      return reply.value(streamFormat(lockedSampleRate()));
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats: {
      const AvailableFormats formats = availableFormats();
      return reply.list(formats.entries, 2);
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus getVolumeProperty(const AudioObjectPropertyAddress& address, const Reply& reply) {
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return reply.value<AudioClassID>(kAudioLevelControlClassID);
    case kAudioObjectPropertyClass:
      return reply.value<AudioClassID>(kAudioVolumeControlClassID);
    case kAudioObjectPropertyOwner:
      return reply.value<AudioObjectID>(kDeviceObjectID);
    case kAudioControlPropertyScope:
      return reply.value<UInt32>(kAudioObjectPropertyScopeInput);
    case kAudioControlPropertyElement:
      return reply.value<UInt32>(kAudioObjectPropertyElementMain);
    case kAudioLevelControlPropertyScalarValue:
      return reply.value<Float32>(gInputVolumeScalar.load(std::memory_order_relaxed));
    // Only the scalar is stored and decibels are worked out on each call, so the two cannot drift
    // apart: 0.5 gives (0.5 - 1) * 60 = -30 dB.
    case kAudioLevelControlPropertyDecibelValue:
      return reply.value<Float32>(scalarToDecibels(gInputVolumeScalar.load(std::memory_order_relaxed)));
    case kAudioLevelControlPropertyDecibelRange:
      return reply.value(AudioValueRange{kVolumeMinDecibels, kVolumeMaxDecibels});
    case kAudioLevelControlPropertyConvertScalarToDecibels:
    case kAudioLevelControlPropertyConvertDecibelsToScalar: {
      // Converts in place: the caller's buffer holds the value to convert.
      if (reply.capacity < sizeof(Float32)) return kAudioHardwareBadPropertySizeError;
      // The input is copied out before the reply overwrites it. Values off the scale are clamped:
      // -15 dB gives -15 / 60 + 1 = 0.75, while a scalar of 2 gives 0 dB. The stored volume is not
      // touched.
      Float32 v = 0.0f;
      std::memcpy(&v, reply.outData, sizeof(v));
      return reply.value<Float32>(address.mSelector == kAudioLevelControlPropertyConvertScalarToDecibels
                                      ? scalarToDecibels(v)
                                      : decibelsToScalar(v));
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus getMuteProperty(const AudioObjectPropertyAddress& address, const Reply& reply) {
  switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
      return reply.value<AudioClassID>(kAudioBooleanControlClassID);
    case kAudioObjectPropertyClass:
      return reply.value<AudioClassID>(kAudioMuteControlClassID);
    case kAudioObjectPropertyOwner:
      return reply.value<AudioObjectID>(kDeviceObjectID);
    case kAudioControlPropertyScope:
      return reply.value<UInt32>(kAudioObjectPropertyScopeInput);
    case kAudioControlPropertyElement:
      return reply.value<UInt32>(kAudioObjectPropertyElementMain);
    case kAudioBooleanControlPropertyValue:
      return reply.value<UInt32>(gInputMute.load(std::memory_order_relaxed));
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// Device 'nsrt': the first half of the rate handshake. The host performs the
// change later through PerformDeviceConfigurationChange; until then the old
// rate stays in force.
OSStatus setNominalSampleRate(UInt32 dataSize, const void* data) {
  if (dataSize != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
  Float64 rate = 0.0;
  std::memcpy(&rate, data, sizeof(rate));
  // Exact comparison works because both rates are whole numbers that a Float64 holds exactly. A
  // NaN differs from both and is refused here.
  if (rate != kSampleRate44100 && rate != kSampleRate48000) return kAudioHardwareIllegalOperationError;

  os_unfair_lock_lock(&gStateLock);
  // Only the pointer is copied under the lock; the call through it comes after the release.
  const AudioServerPlugInHostRef host = gHost;
  os_unfair_lock_unlock(&gStateLock);
  // Called without gStateLock: a host may perform the change before it returns,
  // and that takes the lock again.
  if (host != nullptr && host->RequestDeviceConfigurationChange != nullptr) {
    // The rate itself travels as the change action, 44100 or 48000, so no separate change record
    // has to be allocated or freed.
    host->RequestDeviceConfigurationChange(host, kDeviceObjectID, static_cast<UInt64>(rate), nullptr);
  }
  // Success means the rate was acceptable, not that it is in force yet; a client that reads it
  // back at once may still get the old one.
  return kAudioHardwareNoError;
}

OSStatus setVolume(const AudioObjectPropertyAddress& address, UInt32 dataSize, const void* data) {
  if (dataSize != sizeof(Float32)) return kAudioHardwareUnsupportedOperationError;
  if (address.mSelector != kAudioLevelControlPropertyScalarValue &&
      address.mSelector != kAudioLevelControlPropertyDecibelValue) {
    return kAudioHardwareNoError;
  }
  Float32 v = 0.0f;
  std::memcpy(&v, data, sizeof(v));
  // A NaN has no place on the scale; storing it would turn every sample read into NaN.
  if (std::isnan(v)) return kAudioHardwareIllegalOperationError;
  // The inverse of scalarToDecibels: -15 dB becomes 0.75. Decibels off the scale are caught by the
  // clamp below, so +6 dB gives 1.1 and is stored as 1, and -90 dB gives -0.5 and is stored as 0.
  const Float32 scalar = address.mSelector == kAudioLevelControlPropertyScalarValue ? v : v / 60.0f + 1.0f;
  // Relaxed order is enough because the volume stands alone: no other data is published along with
  // it.
  gInputVolumeScalar.store(clampScalar(scalar), std::memory_order_relaxed);
  return kAudioHardwareNoError;
}

OSStatus setMute(const AudioObjectPropertyAddress& address, UInt32 dataSize, const void* data) {
  if (dataSize != sizeof(UInt32) || address.mSelector != kAudioBooleanControlPropertyValue) {
    return kAudioHardwareUnsupportedOperationError;
  }
  UInt32 v = 0;
  std::memcpy(&v, data, sizeof(v));
  // Any non-zero value counts as muted, so 7 is stored as 1 and read back as 1.
  gInputMute.store(v != 0 ? 1 : 0, std::memory_order_relaxed);
  return kAudioHardwareNoError;
}

}  // namespace

// Answers false for an unknown object as well as for an unknown selector, since this call has no
// error code to return.
Boolean Orvane_HasProperty(AudioServerPlugInDriverRef, AudioObjectID objectID, pid_t,
                           const AudioObjectPropertyAddress* address) {
  if (address == nullptr) return false;
  return objectHasSelector(objectID, address->mSelector);
}

OSStatus Orvane_IsPropertySettable(AudioServerPlugInDriverRef, AudioObjectID objectID, pid_t,
                                   const AudioObjectPropertyAddress* address, Boolean* outIsSettable) {
  if (address == nullptr || outIsSettable == nullptr) return kAudioHardwareIllegalOperationError;
  *outIsSettable = false;
  const AudioObjectPropertySelector selector = address->mSelector;
  // These four pairs of object and selector are the ones whose values Orvane_SetPropertyData can
  // change, so a new settable property has to be added in both places.
  if ((objectID == kDeviceObjectID && selector == kAudioDevicePropertyNominalSampleRate) ||
      (objectID == kInputVolumeObjectID && (selector == kAudioLevelControlPropertyScalarValue ||
                                            selector == kAudioLevelControlPropertyDecibelValue)) ||
      (objectID == kInputMuteObjectID && selector == kAudioBooleanControlPropertyValue)) {
    *outIsSettable = true;
  }
  return kAudioHardwareNoError;
}

OSStatus Orvane_GetPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID objectID, pid_t,
                                    const AudioObjectPropertyAddress* address, UInt32, const void*,
                                    UInt32* outDataSize) {
  if (address == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  // propertySize gives 0 both for an unknown object and for an unknown property, so the object is
  // tested first to return the right error.
  if (!isKnownObject(objectID)) return kAudioHardwareBadObjectError;
  const UInt32 size = propertySize(objectID, *address);
  if (size == 0) return kAudioHardwareUnknownPropertyError;
  *outDataSize = size;
  return kAudioHardwareNoError;
}

OSStatus Orvane_GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID objectID, pid_t,
                                const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                const void* qualifierData, UInt32 dataSize, UInt32* outDataSize, void* outData) {
  if (address == nullptr || outDataSize == nullptr || outData == nullptr) return kAudioHardwareIllegalOperationError;
  // The Reply only borrows the caller's pointers and lives no longer than this call. For the two
  // volume conversions outData is also the input, so it must not be cleared beforehand.
  const Reply reply{dataSize, outDataSize, outData};
  switch (objectID) {
    case kAudioObjectPlugInObject:
      return getPlugInProperty(*address, qualifierDataSize, qualifierData, reply);
    case kDeviceObjectID:
      return getDeviceProperty(*address, reply);
    case kInputStreamObjectID:
    case kOutputStreamObjectID:
      return getStreamProperty(objectID, *address, reply);
    case kInputVolumeObjectID:
      return getVolumeProperty(*address, reply);
    case kInputMuteObjectID:
      return getMuteProperty(*address, reply);
    default:
      return kAudioHardwareBadObjectError;
  }
}

// Checks only the pointers here and leaves the size to each setter, which compares it with the
// exact type it expects before it reads the data.
OSStatus Orvane_SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID objectID, pid_t,
                                const AudioObjectPropertyAddress* address, UInt32, const void*, UInt32 dataSize,
                                const void* data) {
  if (address == nullptr || data == nullptr) return kAudioHardwareIllegalOperationError;
  switch (objectID) {
    case kDeviceObjectID:
      if (address->mSelector == kAudioDevicePropertyNominalSampleRate) return setNominalSampleRate(dataSize, data);
      return kAudioHardwareUnsupportedOperationError;
    case kInputVolumeObjectID:
      return setVolume(*address, dataSize, data);
    case kInputMuteObjectID:
      return setMute(*address, dataSize, data);
    default:
      return kAudioHardwareUnsupportedOperationError;
  }
}
