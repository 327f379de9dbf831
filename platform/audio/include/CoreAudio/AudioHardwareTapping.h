#pragma once
// Process taps: audio objects that carry the mix of other processes' output.
//
// A tap made here is owned by the calling process: the audio server destroys
// it when that process disconnects, crashed or not. A private tap (see
// CATapDescription::isPrivate) is visible only to its owner. The tap's audio
// is read through an aggregate device whose tap list names the tap's UUID
// (AudioHardwareAggregate.h).
//
// Threading: callable from any thread except an IO proc's.
#include <CoreAudio/AudioHardwareBase.h>
#include <CoreAudio/CATapDescription.h>

// Makes a tap from the description. On success *outTapID is the new tap's
// object ID; on failure it is kAudioObjectUnknown and the status is non-zero
// (kAudioHardwareNotRunningError when the audio server cannot be reached).
OSStatus AudioHardwareCreateProcessTap(const CATapDescription* inDescription, AudioObjectID* outTapID);

// Destroys a tap this process made. kAudioHardwareBadObjectError for an ID
// that names no tap of this process.
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID);
