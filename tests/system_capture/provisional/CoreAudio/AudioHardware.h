#pragma once
// The property calls of the audio client library, declared here only while
// the library's own header is absent from the tree, so that the capture
// command and its test double can be built on their own. Same signatures.
#include <CoreAudio/AudioHardwareBase.h>
#include <dispatch/dispatch.h>

#include <functional>

typedef std::function<void(UInt32 inNumberAddresses, const AudioObjectPropertyAddress* inAddresses)>
    AudioObjectPropertyListenerBlock;

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             dispatch_queue_t inDispatchQueue,
                                             AudioObjectPropertyListenerBlock inListener);
