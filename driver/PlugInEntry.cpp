// Factory, interface queries, reference count, initialisation and the
// sample-rate configuration change.
#include "DriverInterface.h"
#include "DriverState.h"

#include <mach/mach_time.h>

std::atomic<UInt32> gRefCount{1};

// The initialiser is positional, so the entries must keep the order of the SDK's structure. The
// leading null fills its reserved slot.
AudioServerPlugInDriverInterface gDriverInterface = {
    nullptr,
    Orvane_QueryInterface,
    Orvane_AddRef,
    Orvane_Release,
    Orvane_Initialize,
    Orvane_CreateDevice,
    Orvane_DestroyDevice,
    Orvane_AddDeviceClient,
    Orvane_RemoveDeviceClient,
    Orvane_PerformDeviceConfigurationChange,
    Orvane_AbortDeviceConfigurationChange,
    Orvane_HasProperty,
    Orvane_IsPropertySettable,
    Orvane_GetPropertyDataSize,
    Orvane_GetPropertyData,
    Orvane_SetPropertyData,
    Orvane_StartIO,
    Orvane_StopIO,
    Orvane_GetZeroTimeStamp,
    Orvane_WillDoIOOperation,
    Orvane_BeginIOOperation,
    Orvane_DoIOOperation,
    Orvane_EndIOOperation,
};
// The host's reference is a pointer to a pointer to the table, in the COM manner, so this variable
// has to exist as an object whose address driverRef can return.
AudioServerPlugInDriverInterface* gDriverInterfacePtr = &gDriverInterface;

Float64 gSampleRate = kSampleRate48000;
// Zero means not yet known: until Initialize fills it in, GetZeroTimeStamp reports zero periods
// instead of dividing by it.
Float64 gHostTicksPerFrame = 0.0;
AudioServerPlugInHostRef gHost = nullptr;
os_unfair_lock gStateLock = OS_UNFAIR_LOCK_INIT;

Float64 computeHostTicksPerFrame(Float64 sampleRate) {
  mach_timebase_info_data_t timebase = {0, 0};
  mach_timebase_info(&timebase);
  if (timebase.numer == 0 || timebase.denom == 0 || sampleRate <= 0.0) return 0.0;
  // A tick lasts numer/denom nanoseconds, so denom/numer times 1e9 is ticks per second. With a
  // timebase of 125/3 that is 24,000,000, and at 48000 Hz the result is 500 ticks per frame.
  return (static_cast<Float64>(timebase.denom) / static_cast<Float64>(timebase.numer)) * 1000000000.0 / sampleRate;
}

extern "C" void* OrvaneAudioMic_Create(CFAllocatorRef /*allocator*/, CFUUIDRef requestedTypeUUID) {
  if (requestedTypeUUID == nullptr || !CFEqual(requestedTypeUUID, kAudioServerPlugInTypeUUID)) return nullptr;
  // The caller owns this reference and gives it back through Release. The count starts at 1, so
  // the first successful call makes it 2.
  gRefCount.fetch_add(1);
  return driverRef();
}

HRESULT Orvane_QueryInterface(void* /*driver*/, REFIID uuid, LPVOID* outInterface) {
  if (outInterface == nullptr) return kAudioHardwareIllegalOperationError;
  CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, uuid);
  if (requested == nullptr) return E_NOINTERFACE;
  // Both interfaces are served by the same table, since its first operations are the three of
  // IUnknown.
  const bool known = CFEqual(requested, IUnknownUUID) || CFEqual(requested, kAudioServerPlugInDriverInterfaceUUID);
  CFRelease(requested);
  if (!known) {
    *outInterface = nullptr;
    return E_NOINTERFACE;
  }
  gRefCount.fetch_add(1);
  *outInterface = driverRef();
  return S_OK;
}

ULONG Orvane_AddRef(void* /*driver*/) { return gRefCount.fetch_add(1) + 1; }

ULONG Orvane_Release(void* /*driver*/) {
  // Never wraps below zero; reaching zero frees nothing (the state is static).
  UInt32 count = gRefCount.load();
  // A failed exchange reloads count, so the loop retries with the current value and stops if
  // another thread has brought it to zero.
  while (count > 0 && !gRefCount.compare_exchange_weak(count, count - 1)) {
  }
  // After a successful exchange count still holds the old value, so the new one is one less: 2
  // gives 1.
  return count > 0 ? count - 1 : 0;
}

OSStatus Orvane_Initialize(AudioServerPlugInDriverRef /*driver*/, AudioServerPlugInHostRef host) {
  os_unfair_lock_lock(&gStateLock);
  gHost = host;
  // Needs only the current rate, so it is ready before the first StartIO sets an anchor.
  gHostTicksPerFrame = computeHostTicksPerFrame(gSampleRate);
  os_unfair_lock_unlock(&gStateLock);

  // The two locks are taken one after the other, not nested, which keeps clear of the order rule
  // that gStateLock comes first.
  os_unfair_lock_lock(&gRingLock);
  clearRingLocked();
  os_unfair_lock_unlock(&gRingLock);
  return kAudioHardwareNoError;
}

OSStatus Orvane_CreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                             AudioObjectID*) {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus Orvane_DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) {
  return kAudioHardwareUnsupportedOperationError;
}

// Clients are counted only when they start and stop IO.
OSStatus Orvane_AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) {
  return kAudioHardwareNoError;
}

OSStatus Orvane_RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) {
  return kAudioHardwareNoError;
}

// The second half of the rate handshake begun in SetPropertyData: the host has
// stopped IO and now lets the new rate take effect. Ring, anchor and seed stay;
// they are reset when IO next starts from idle.
OSStatus Orvane_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64 changeAction,
                                                 void*) {
  // The action value is the rate in hertz, so it doubles as the check: anything but the two
  // supported rates is accepted without effect.
  if (changeAction != 44100 && changeAction != 48000) return kAudioHardwareNoError;
  os_unfair_lock_lock(&gStateLock);
  gSampleRate = static_cast<Float64>(changeAction);
  // The ratio is recomputed under the same lock hold as the rate, so no holder of gStateLock sees
  // one without the other. Going from 48000 to 44100 makes each frame last more ticks.
  gHostTicksPerFrame = computeHostTicksPerFrame(gSampleRate);
  os_unfair_lock_unlock(&gStateLock);
  return kAudioHardwareNoError;
}

OSStatus Orvane_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) {
  return kAudioHardwareNoError;
}
