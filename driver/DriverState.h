#pragma once
// The driver's whole state: file-scope storage, created at load and never
// freed. Nothing here is allocated per client.
//
// Locks: gStateLock guards gHost, gSampleRate, gHostTicksPerFrame,
// gIOClientCount, gAnchorHostTime and gTimelineSeed; gRingLock guards
// gRingBuffer and gLastWriteEndFrame. Where both are held, gStateLock is taken
// first. The IO thread takes only gRingLock. gRefCount, gInputVolumeScalar
// and gInputMute are single 32-bit atomics, read without a lock (relaxed: each
// is a value on its own, ordered with nothing else).
#include <CoreAudio/AudioServerPlugIn.h>
#include <os/lock.h>

#include <atomic>

// Object IDs of the driver's fixed object tree (the plug-in is
// kAudioObjectPlugInObject, 1). There is no box and no other device.
enum : AudioObjectID {
  kDeviceObjectID = 2,
  kInputStreamObjectID = 3,
  kOutputStreamObjectID = 4,
  kInputVolumeObjectID = 5,
  kInputMuteObjectID = 6,
};

// Ring capacity and zero-time-stamp period, in frames: one and the same.
inline constexpr UInt32 kRingFrames = 16384;
inline constexpr UInt32 kChannelsPerFrame = 2;
inline constexpr UInt32 kBytesPerFrame = kChannelsPerFrame * sizeof(Float32);
inline constexpr Float64 kSampleRate44100 = 44100.0;
inline constexpr Float64 kSampleRate48000 = 48000.0;

// Entry and lifecycle.
extern std::atomic<UInt32> gRefCount;
extern AudioServerPlugInDriverInterface gDriverInterface;
extern AudioServerPlugInDriverInterface* gDriverInterfacePtr;
extern Float64 gSampleRate;
extern Float64 gHostTicksPerFrame;
extern AudioServerPlugInHostRef gHost;
extern os_unfair_lock gStateLock;

// Loopback ring: kRingFrames interleaved stereo frames.
extern Float32 gRingBuffer[kRingFrames * kChannelsPerFrame];
extern UInt64 gLastWriteEndFrame;
extern os_unfair_lock gRingLock;

// IO clients and clock.
extern UInt32 gIOClientCount;
extern UInt64 gAnchorHostTime;
extern UInt64 gTimelineSeed;

// Input controls.
extern std::atomic<Float32> gInputVolumeScalar;
extern std::atomic<UInt32> gInputMute;

// The driver reference handed to the host: the address of gDriverInterfacePtr.
inline AudioServerPlugInDriverRef driverRef() { return &gDriverInterfacePtr; }

// Host ticks per sample frame at this rate, from a fresh timebase query.
// Called with gStateLock held.
Float64 computeHostTicksPerFrame(Float64 sampleRate);

// Zeroes the ring and forgets what was written. Called with gRingLock held.
void clearRingLocked();
