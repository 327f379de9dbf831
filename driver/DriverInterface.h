/*
 * Declares the functions that fill the plug-in's dispatch table, so that the table and the files
 * defining the operations agree on their signatures. A host obtains the driver reference from the
 * factory or from QueryInterface, then calls Initialize, which works out the clock ratio and
 * empties the ring before IO starts. StartIO and StopIO bracket the IO; between them the write-mix
 * stores output frames in one shared ring and read-input takes them out again, both placed by the
 * sample times in the cycle info. That state is file-scope, so the driver, device and client
 * arguments select nothing in the IO operations.
 */
#pragma once
// The 22 operations of the driver's interface table, in slot order, and the
// bundle's factory. Only the factory leaves the shared object; the operations
// are reached through the table.
#include <CoreAudio/AudioServerPlugIn.h>

// C linkage keeps the symbol unmangled, so it can be looked up by this exact name. The result is
// the driver reference with one reference added for the caller, or null when the requested type is
// null or is not the audio server plug-in type.
extern "C" __attribute__((visibility("default"))) void* OrvaneAudioMic_Create(CFAllocatorRef allocator,
                                                                              CFUUIDRef requestedTypeUUID);

// Entry, reference count and configuration (PlugInEntry.cpp).
HRESULT Orvane_QueryInterface(void* driver, REFIID uuid, LPVOID* outInterface);
ULONG Orvane_AddRef(void* driver);
ULONG Orvane_Release(void* driver);
OSStatus Orvane_Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
// The object tree is fixed, so this and DestroyDevice answer that the operation is unsupported.
OSStatus Orvane_CreateDevice(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                             const AudioServerPlugInClientInfo* clientInfo, AudioObjectID* outDeviceObjectID);
OSStatus Orvane_DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID);
OSStatus Orvane_AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                const AudioServerPlugInClientInfo* clientInfo);
OSStatus Orvane_RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                   const AudioServerPlugInClientInfo* clientInfo);
// changeAction carries the new sample rate itself, 44100 or 48000. Other values return success and
// change nothing.
OSStatus Orvane_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                                 UInt64 changeAction, void* changeInfo);
OSStatus Orvane_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                               UInt64 changeAction, void* changeInfo);

// Objects and properties (Properties.cpp).
Boolean Orvane_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                           const AudioObjectPropertyAddress* address);
OSStatus Orvane_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                                   const AudioObjectPropertyAddress* address, Boolean* outIsSettable);
OSStatus Orvane_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                                    const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                    const void* qualifierData, UInt32* outDataSize);
OSStatus Orvane_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                                const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                const void* qualifierData, UInt32 dataSize, UInt32* outDataSize, void* outData);
OSStatus Orvane_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                                const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                const void* qualifierData, UInt32 dataSize, const void* data);

// Loopback IO and clock (LoopbackIO.cpp).
OSStatus Orvane_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
// Stopping the last client clears the ring. A stop with no client running leaves the count at
// zero.
OSStatus Orvane_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
// Reports the latest whole period of 16384 frames since IO started from idle, with the matching
// host time; any out pointer may be null. The seed rises with each new timeline, which tells the
// host that earlier stamps no longer apply.
OSStatus Orvane_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                                 Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
OSStatus Orvane_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                                  UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace);
OSStatus Orvane_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                                 UInt32 operationID, UInt32 ioBufferFrameSize,
                                 const AudioServerPlugInIOCycleInfo* ioCycleInfo);
// The main buffer holds interleaved stereo Float32 at 8 bytes a frame, so 512 frames take 4096
// bytes. The secondary buffer is ignored, as both supported operations work in place.
OSStatus Orvane_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                              AudioObjectID streamObjectID, UInt32 clientID, UInt32 operationID,
                              UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo* ioCycleInfo,
                              void* ioMainBuffer, void* ioSecondaryBuffer);
OSStatus Orvane_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                               UInt32 operationID, UInt32 ioBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* ioCycleInfo);
