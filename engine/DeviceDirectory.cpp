/*
 * Reads the machine's audio devices through CoreAudio property calls and serves the three device
 * commands from them. Small readers fold a failed read into a fallback value, and listAudioDevices
 * combines them into one record per device. findDeviceID, and through it setDefaultInputDevice,
 * searches that same filtered list, so a device hidden from the listing cannot be made the default
 * input here. Nothing is cached, so a result may be outdated as soon as a device comes or goes.
 */
#include "DeviceDirectory.h"

#include "StandardStreams.h"

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CFSupport.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr const char* kPrivateTapPrefix = "com.orvaneworks.tap.";

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

}  // namespace

AudioObjectID getDefaultDeviceID(AudioObjectPropertySelector selector) {
  AudioObjectPropertyAddress address = globalAddress(selector);
  AudioObjectID id = kAudioObjectUnknown;
  UInt32 size = sizeof id;
  // Also kAudioObjectUnknown when the call succeeds but no default device exists, so callers
  // cannot tell the two cases apart.
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &id) != 0) return kAudioObjectUnknown;
  return id;
}

std::string getStringProperty(AudioObjectID deviceID, AudioObjectPropertySelector selector) {
  AudioObjectPropertyAddress address = globalAddress(selector);
  CFStringRef value = nullptr;
  UInt32 size = sizeof value;
  if (AudioObjectGetPropertyData(deviceID, &address, 0, nullptr, &size, &value) != 0 || value == nullptr) return {};
  // CoreAudio hands the caller its own reference to the string, which must be released; the
  // wrapper covers that on return.
  CFOwned<CFStringRef> owned(value);
  return cfStringToUtf8(owned.get());
}

int64_t getChannelCount(AudioObjectID deviceID, AudioObjectPropertyScope scope) {
  AudioObjectPropertyAddress address = {kAudioDevicePropertyStreamConfiguration, scope, kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(deviceID, &address, 0, nullptr, &size) != 0 || size == 0) return 0;
  // AudioBufferList declares one buffer but is followed by as many as the device has streams, so
  // the block is sized by the query above and not by sizeof.
  std::unique_ptr<uint8_t[]> block(new uint8_t[size]());
  if (AudioObjectGetPropertyData(deviceID, &address, 0, nullptr, &size, block.get()) != 0) return 0;
  // The second call may report fewer bytes than the first; mNumberBuffers must be present before
  // it is read.
  if (size < sizeof(UInt32)) return 0;
  const auto* list = reinterpret_cast<const AudioBufferList*>(block.get());
  // Count only the buffer descriptions that the block really holds.
  const size_t room = size < offsetof(AudioBufferList, mBuffers) ? 0 : (size - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
  // With 64-bit layout the header takes 8 bytes and each AudioBuffer 16, so a 40-byte block has
  // room for 2, and a claimed count of 3 is cut to 2. Streams of 1 and 2 channels then total 3.
  const size_t buffers = list->mNumberBuffers < room ? list->mNumberBuffers : room;
  int64_t total = 0;
  for (size_t i = 0; i < buffers; ++i) total += list->mBuffers[i].mNumberChannels;
  return total;
}

double getNominalSampleRate(AudioObjectID deviceID) {
  AudioObjectPropertyAddress address = globalAddress(kAudioDevicePropertyNominalSampleRate);
  Float64 rate = 0;
  UInt32 size = sizeof rate;
  if (AudioObjectGetPropertyData(deviceID, &address, 0, nullptr, &size, &rate) != 0) return 48000;
  return rate;
}

std::vector<AudioDeviceInfo> listAudioDevices() {
  AudioObjectPropertyAddress address = globalAddress(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != 0 || size == 0) return {};
  // A device can vanish between the size query and the read. Entries left unwritten stay
  // kAudioObjectUnknown, which has no name to read, so the filter in the loop drops them.
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID), kAudioObjectUnknown);
  UInt32 ioSize = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &ioSize, ids.data()) != 0) return {};

  // Read once before the loop so that every record is compared with the same defaults. If a read
  // fails, the unknown ID matches no real device and nothing is flagged.
  const AudioObjectID defaultInput = getDefaultDeviceID(kAudioHardwarePropertyDefaultInputDevice);
  const AudioObjectID defaultOutput = getDefaultDeviceID(kAudioHardwarePropertyDefaultOutputDevice);
  std::vector<AudioDeviceInfo> devices;
  for (AudioObjectID id : ids) {
    AudioDeviceInfo info;
    info.id = id;
    info.name = getStringProperty(id, kAudioObjectPropertyName);
    info.uid = getStringProperty(id, kAudioDevicePropertyDeviceUID);
    // rfind with position 0 can match only at the start, making this a prefix test. It runs before
    // the channel and rate reads, sparing those for dropped devices. A dropped device may be the
    // current default, in which case no record carries that flag.
    if (info.name.empty() || info.uid.empty() || info.uid.rfind(kPrivateTapPrefix, 0) == 0) continue;
    info.inputChannels = getChannelCount(id, kAudioObjectPropertyScopeInput);
    info.outputChannels = getChannelCount(id, kAudioObjectPropertyScopeOutput);
    info.sampleRate = getNominalSampleRate(id);
    info.isDefaultInput = id == defaultInput;
    info.isDefaultOutput = id == defaultOutput;
    devices.push_back(std::move(info));
  }
  return devices;
}

std::optional<AudioObjectID> findDeviceID(const std::string& byUID) {
  for (const AudioDeviceInfo& d : listAudioDevices())
    if (d.uid == byUID) return d.id;
  return std::nullopt;
}

OSStatus setDefaultInputDevice(const std::string& uid) {
  std::optional<AudioObjectID> id = findDeviceID(uid);
  if (!id) return kAudioHardwareBadDeviceError;
  AudioObjectPropertyAddress address = globalAddress(kAudioHardwarePropertyDefaultInputDevice);
  AudioObjectID value = *id;
  return AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof value, &value);
}

void runListDevices() {
  std::optional<std::string> json = encodeDeviceList(listAudioDevices());
  // One record that cannot be encoded costs the whole list, and the output then looks the same as
  // that of a machine without devices.
  writeResultLine(json ? *json : "[]");
}

// Unlike the listing, this applies no filter, so a default device hidden there is still named
// here. Without a default, or when its UID cannot be read, the result is an empty text and the
// exit code remains 0.
void runGetDefaultInput() {
  AudioObjectID id = getDefaultDeviceID(kAudioHardwarePropertyDefaultInputDevice);
  std::string uid = id == kAudioObjectUnknown ? std::string() : getStringProperty(id, kAudioDevicePropertyDeviceUID);
  writeResultLine(uid);
}

void runSetDefaultInput(const std::optional<std::string>& deviceUID) {
  // An empty UID counts as missing; it could not match anyway, since the listing leaves out
  // devices with an empty UID.
  if (!deviceUID || deviceUID->empty()) {
    std::fprintf(stderr, "Missing --device-uid\n");
    std::exit(1);
  }
  // A UID that is not listed arrives as kAudioHardwareBadDeviceError, printed in decimal as
  // 560227702 ('!dev').
  OSStatus status = setDefaultInputDevice(*deviceUID);
  if (status != 0) {
    std::fprintf(stderr, "setDefaultInputDevice failed: %d\n", static_cast<int>(status));
    std::exit(1);
  }
  writeResultLine("OK " + *deviceUID);
}
