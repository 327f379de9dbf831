#pragma once
// The engine's view of the machine's audio devices, read afresh from the
// audio server on every call; property reads that fail fall back to fixed
// values (empty list, 0, empty text, 48000).
#include "AudioDeviceInfo.h"

#include <CoreAudio/AudioHardwareBase.h>

#include <optional>
#include <string>
#include <vector>

// Devices in the server's order, without those whose name or UID is empty or
// whose UID begins with "com.orvaneworks.tap." (the engine's private capture
// devices).
std::vector<AudioDeviceInfo> listAudioDevices();
// 'dIn ' or 'dOut' of the system object; 0 when the read fails.
AudioObjectID getDefaultDeviceID(AudioObjectPropertySelector selector);
// 'lnam' or 'uid ' of a device; empty when the read fails or yields no string.
std::string getStringProperty(AudioObjectID deviceID, AudioObjectPropertySelector selector);
// Total channels over the streams of one side ('inpt' or 'outp'); 0 on failure.
int64_t getChannelCount(AudioObjectID deviceID, AudioObjectPropertyScope scope);
// The nominal rate; 48000 when the read fails.
double getNominalSampleRate(AudioObjectID deviceID);
// The first listed device with exactly this UID.
std::optional<AudioObjectID> findDeviceID(const std::string& byUID);
// 0, kAudioHardwareBadDeviceError when no listed device has the UID, or the
// status of the write.
OSStatus setDefaultInputDevice(const std::string& uid);

// "list-devices", "get-default-input" and "set-default-input".
void runListDevices();
void runGetDefaultInput();
void runSetDefaultInput(const std::optional<std::string>& deviceUID);
