#pragma once
// Aggregate devices: devices composed from sub-devices and process taps,
// described by a dictionary with the string keys below.
//
// An aggregate made here is owned by the calling process. A private one
// ("private" true) is listed to no other process and is destroyed by the
// audio server when its owner disconnects, even after a crash.
//
// Threading: callable from any thread except an IO proc's.
#include <CoreAudio/AudioHardwareBase.h>
#include <CoreFoundation/CoreFoundation.h>

// Keys of the description dictionary (documented values; use with CFSTR()).
#define kAudioAggregateDeviceNameKey "name"                // CFString
#define kAudioAggregateDeviceUIDKey "uid"                  // CFString, unique
#define kAudioAggregateDeviceIsPrivateKey "private"        // CFBoolean or CFNumber
#define kAudioAggregateDeviceIsStackedKey "stacked"        // CFBoolean or CFNumber
#define kAudioAggregateDeviceTapAutoStartKey "tapautostart"  // CFBoolean or CFNumber
#define kAudioAggregateDeviceTapListKey "taps"             // CFArray of sub-tap dictionaries
#define kAudioAggregateDeviceSubDeviceListKey "subdevices"  // CFArray of sub-device dictionaries
#define kAudioAggregateDeviceMainSubDeviceKey "master"     // CFString, a sub-device UID
#define kAudioAggregateDeviceClockDeviceKey "clock"        // CFString, UID of the clock device

// Keys of one sub-tap dictionary.
#define kAudioSubTapUIDKey "uid"                      // CFString, the tap description's UUID text
#define kAudioSubTapDriftCompensationKey "drift"      // CFBoolean or CFNumber

// Keys of one sub-device dictionary.
#define kAudioSubDeviceUIDKey "uid"  // CFString

// Makes an aggregate device. On success *outDeviceID is its object ID; on
// failure it is kAudioObjectUnknown and the status is non-zero
// (kAudioHardwareIllegalOperationError for a malformed description,
// kAudioHardwareNotRunningError when the audio server cannot be reached).
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceID);

// Destroys an aggregate device this process made, stopping its IO first.
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);
