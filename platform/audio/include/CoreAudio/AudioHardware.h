#pragma once
// Audio object property calls of the audio server's client library. Every call
// talks to the audio server over its socket (AUDIO_SERVER_SOCKET or the
// per-user default). When the server cannot be reached every call returns a
// non-zero status (kAudioHardwareNotRunningError) within a bounded time; the
// library never writes to the process's standard streams.
//
// String-valued properties (names, UIDs) are returned as CFStringRef values
// that the caller owns and must release; string qualifiers and values are
// passed as CFStringRef.
#include <CoreAudio/AudioHardwareBase.h>
#include <dispatch/dispatch.h>

#include <functional>

typedef std::function<void(UInt32 inNumberAddresses, const AudioObjectPropertyAddress* inAddresses)>
    AudioObjectPropertyListenerBlock;

Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress);
OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData);

// The block runs on inDispatchQueue after the property has changed, with the
// addresses that changed. Removal matches object, address and queue (and the
// block's target when it is a plain function); the newest such registration
// goes first.
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             dispatch_queue_t inDispatchQueue, AudioObjectPropertyListenerBlock inListener);
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                dispatch_queue_t inDispatchQueue,
                                                AudioObjectPropertyListenerBlock inListener);
