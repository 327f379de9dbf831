#pragma once
// IO procs: a client's per-cycle callable on a device's IO.
//
// Once started, the block runs once per IO cycle of the device on a
// real-time IO thread (or on the given dispatch queue when one was passed),
// with the cycle's input audio in the device's input stream format
// (kAudioDevicePropertyStreamFormat, input scope) and an output buffer list
// to fill for the device's output streams. The buffer lists and time stamps
// are valid only during the call. On the IO thread the block must not
// allocate, block or do I/O. Calls for one IO proc never overlap.
//
// Threading: the functions below are callable from any thread except the
// IO thread. AudioDeviceStop returns after the block's last call has ended.
#include <CoreAudio/AudioHardwareBase.h>
#include <CoreAudio/CoreAudioTypes.h>
#include <dispatch/dispatch.h>

#include <functional>

typedef struct OpaqueAudioDeviceIOProc* AudioDeviceIOProcID;

typedef std::function<void(const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
                           const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
                           const AudioTimeStamp* inOutputTime)>
    AudioDeviceIOBlock;

// Registers the block on the device; *outIOProcID identifies it afterwards.
// inDispatchQueue null means the device's IO thread runs the block.
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID inDevice,
                                            dispatch_queue_t inDispatchQueue, AudioDeviceIOBlock inIOBlock);
// Starts the device's IO for that IO proc (null starts the device for no IO proc).
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
// Unregisters the IO proc; a running one is stopped first.
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
