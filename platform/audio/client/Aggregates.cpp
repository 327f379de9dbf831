// AudioHardwareCreateAggregateDevice / AudioHardwareDestroyAggregateDevice:
// the description dictionary is checked here and sent as key=value lines.
#include <CoreAudio/AudioHardwareAggregate.h>
#include <CoreFoundation/CFSupport.h>

#include "CaptureRequests.h"

#include <cstdlib>
#include <optional>

using audioclient::captureRequest;

namespace {

// Turns an aggregate device description, a CFDictionary, into the line-based text that the capture
// requests carry, and sends a destroy request with the device ID as text. The small readers look
// up one key each and return nothing for a value of the wrong type, so the create call can refuse
// a malformed description before any request goes out. Values found are borrowed from the
// dictionary and are not released here; only the temporary key string is owned.
CFTypeRef valueFor(CFDictionaryRef dict, const char* key) {
  CFOwned<CFStringRef> k(cfStringFromUtf8(key));
  return CFDictionaryGetValue(dict, k.get());
}

// Text of a string value; nothing when absent, not a string, or holding a
// line break (which the line-based request cannot carry).
std::optional<std::string> textFor(CFDictionaryRef dict, const char* key) {
  CFTypeRef value = valueFor(dict, key);
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
  std::string text = cfStringToUtf8(static_cast<CFStringRef>(value));
  if (text.find('\n') != std::string::npos) return std::nullopt;
  return text;
}

// A flag given as a boolean or a number; the fallback when absent.
std::optional<bool> flagFor(CFDictionaryRef dict, const char* key, bool fallback) {
  // Three outcomes: the fallback when the key is absent, the flag when it is readable, and nothing
  // when the value has another type. Any non-zero number counts as true, so 2 reads as true.
  CFTypeRef value = valueFor(dict, key);
  if (value == nullptr) return fallback;
  if (CFGetTypeID(value) == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) != 0;
  if (CFGetTypeID(value) == CFNumberGetTypeID()) {
    SInt64 n = 0;
    if (CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &n)) return n != 0;
  }
  return std::nullopt;
}

}  // namespace

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef description, AudioObjectID* outDeviceID) {
  // Set before the checks, so a caller whose description is refused finds the unknown object
  // rather than a stale ID.
  if (outDeviceID) *outDeviceID = kAudioObjectUnknown;
  if (description == nullptr || outDeviceID == nullptr || CFGetTypeID(description) != CFDictionaryGetTypeID()) {
    return kAudioHardwareIllegalOperationError;
  }
  const auto name = textFor(description, kAudioAggregateDeviceNameKey);
  const auto uid = textFor(description, kAudioAggregateDeviceUIDKey);
  const auto isPrivate = flagFor(description, kAudioAggregateDeviceIsPrivateKey, false);
  const auto stacked = flagFor(description, kAudioAggregateDeviceIsStackedKey, false);
  const auto autoStart = flagFor(description, kAudioAggregateDeviceTapAutoStartKey, true);
  // These test whether the optionals hold a value, not whether the flags are true: a flag given as
  // false passes. The name is left out on purpose of the check, since a missing or unusable one is
  // sent as empty text.
  if (!uid || uid->empty() || !isPrivate || !stacked || !autoStart) return kAudioHardwareIllegalOperationError;
  std::string clock;
  // Looked up separately because textFor returns nothing both for an absent key and for a bad
  // value: absence leaves the clock empty, a bad value is refused.
  if (valueFor(description, kAudioAggregateDeviceClockDeviceKey) != nullptr) {
    const auto text = textFor(description, kAudioAggregateDeviceClockDeviceKey);
    if (!text) return kAudioHardwareIllegalOperationError;
    clock = *text;
  }
  // Sub-taps: each a dictionary with a UUID text and an optional drift flag.
  std::string taps;
  if (CFTypeRef list = valueFor(description, kAudioAggregateDeviceTapListKey)) {
    if (CFGetTypeID(list) != CFArrayGetTypeID()) return kAudioHardwareIllegalOperationError;
    auto array = static_cast<CFArrayRef>(list);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
      auto tap = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(array, i));
      if (tap == nullptr || CFGetTypeID(tap) != CFDictionaryGetTypeID()) return kAudioHardwareIllegalOperationError;
      const auto tapUID = textFor(tap, kAudioSubTapUIDKey);
      const auto drift = flagFor(tap, kAudioSubTapDriftCompensationKey, false);
      // A comma separates the entries of the list, so a UID holding one would be split in two.
      if (!tapUID || !drift || tapUID->find(',') != std::string::npos) return kAudioHardwareIllegalOperationError;
      // A tap "A" with drift compensation followed by "B" without gives "A:1,B:0".
      taps += (taps.empty() ? "" : ",") + *tapUID + (*drift ? ":1" : ":0");
    }
  }
  // Sub-devices are not supported by this server: an aggregate carries taps.
  if (CFTypeRef devices = valueFor(description, kAudioAggregateDeviceSubDeviceListKey)) {
    // An empty array is accepted, as it asks for nothing.
    if (CFGetTypeID(devices) != CFArrayGetTypeID() || CFArrayGetCount(static_cast<CFArrayRef>(devices)) != 0) {
      return kAudioHardwareUnsupportedOperationError;
    }
  }
  // One key per line; this holds because textFor has already turned away every text with a line
  // break.
  const std::string argument = "name=" + name.value_or("") + "\nuid=" + *uid + "\nprivate=" + (*isPrivate ? "1" : "0") +
                               "\nstacked=" + (*stacked ? "1" : "0") + "\ntapautostart=" + (*autoStart ? "1" : "0") +
                               "\nclock=" + clock + "\ntaps=" + taps + "\n";
  return audioclient::captureCreateRequest("aggregate.create", argument, outDeviceID);
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
  std::string answer;
  return captureRequest("aggregate.destroy", std::to_string(deviceID), answer);
}
