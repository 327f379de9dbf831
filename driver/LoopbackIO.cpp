// The loopback ring, the IO client count, the device clock (zero time stamps)
// and the IO operations.
//
// The ring is indexed by absolute device sample time: frame t lives in ring
// frame t mod kRingFrames, so the write-mix of sample time T and a later
// read-input covering T meet at the same place. It holds the newest
// kRingFrames frames written since the last reset.
//
// Real-time rules: DoIOOperation runs on the server's IO thread; it allocates
// nothing and takes only gRingLock, for at most one cycle's worth of copying.
// StartIO and StopIO take gStateLock and then gRingLock; GetZeroTimeStamp takes
// only gStateLock.
#include "DriverInterface.h"
#include "DriverState.h"

#include <mach/mach_time.h>

#include <algorithm>
#include <cstring>

Float32 gRingBuffer[kRingFrames * kChannelsPerFrame] = {};
UInt64 gLastWriteEndFrame = 0;
os_unfair_lock gRingLock = OS_UNFAIR_LOCK_INIT;

UInt32 gIOClientCount = 0;
UInt64 gAnchorHostTime = 0;
UInt64 gTimelineSeed = 1;

namespace {

// Below this gain a read is plain silence.
constexpr Float32 kSilentGain = 0.0001f;

// The sample frame at which a cycle's time stamp starts, if it has a usable
// one. Negative, NaN and absurdly large times (where t + frame count could
// wrap) have none.
bool startFrameOf(Float64 sampleTime, UInt64* outFrame) {
  if (!(sampleTime >= 0.0) || sampleTime >= 9.2e18) return false;
  *outFrame = static_cast<UInt64>(sampleTime);
  return true;
}

// Called with gRingLock held.
void writeMixLocked(UInt64 t, UInt32 frameCount, const Float32* source) {
  // A write longer than the ring overwrites its own start; only its last
  // kRingFrames frames survive, so only those are copied.
  UInt64 skip = frameCount > kRingFrames ? frameCount - kRingFrames : 0;
  const UInt64 start = t + skip;
  const UInt64 count = frameCount - skip;
  const UInt64 first = start % kRingFrames;
  const UInt64 head = std::min<UInt64>(count, kRingFrames - first);
  std::memcpy(&gRingBuffer[first * kChannelsPerFrame], source + skip * kChannelsPerFrame, head * kBytesPerFrame);
  if (count > head) {
    std::memcpy(&gRingBuffer[0], source + (skip + head) * kChannelsPerFrame, (count - head) * kBytesPerFrame);
  }
  if (t + frameCount > gLastWriteEndFrame) gLastWriteEndFrame = t + frameCount;
}

// Called with gRingLock held. Frames not yet written (at or beyond the end)
// and frames already overwritten (more than kRingFrames behind the end) read
// as silence; the rest come back scaled by the gain.
void readInputLocked(UInt64 t, UInt32 frameCount, Float32 gain, Float32* dest) {
  const UInt64 end = gLastWriteEndFrame;
  const UInt64 oldest = end > kRingFrames ? end - kRingFrames : 0;
  // Output frames [audioBegin, audioEnd) lie in the window [oldest, end).
  const UInt64 audioBegin = std::min<UInt64>(frameCount, oldest > t ? oldest - t : 0);
  const UInt64 audioEnd = std::min<UInt64>(frameCount, end - t);
  std::memset(dest, 0, audioBegin * kBytesPerFrame);
  for (UInt64 k = audioBegin; k < audioEnd; ++k) {
    const Float32* frame = &gRingBuffer[((t + k) % kRingFrames) * kChannelsPerFrame];
    dest[k * kChannelsPerFrame] = gain * frame[0];
    dest[k * kChannelsPerFrame + 1] = gain * frame[1];
  }
  if (audioEnd < frameCount) {
    std::memset(dest + audioEnd * kChannelsPerFrame, 0, (frameCount - audioEnd) * kBytesPerFrame);
  }
}

void fillSilence(void* buffer, UInt32 frameCount) {
  std::memset(buffer, 0, static_cast<size_t>(frameCount) * kBytesPerFrame);
}

void writeMix(UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycle, const void* buffer) {
  UInt64 t = 0;
  if (cycle == nullptr || !startFrameOf(cycle->mOutputTime.mSampleTime, &t)) return;
  os_unfair_lock_lock(&gRingLock);
  writeMixLocked(t, frameCount, static_cast<const Float32*>(buffer));
  os_unfair_lock_unlock(&gRingLock);
}

void readInput(UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycle, void* buffer) {
  UInt64 t = 0;
  if (cycle == nullptr || !startFrameOf(cycle->mInputTime.mSampleTime, &t)) {
    fillSilence(buffer, frameCount);
    return;
  }
  // Each control is read once per cycle, before the ring lock.
  const bool muted = gInputMute.load(std::memory_order_relaxed) != 0;
  const Float32 volume = gInputVolumeScalar.load(std::memory_order_relaxed);
  const Float32 gain = muted ? 0.0f : volume;

  os_unfair_lock_lock(&gRingLock);
  if (gLastWriteEndFrame == 0 || t >= gLastWriteEndFrame || gain <= kSilentGain) {
    fillSilence(buffer, frameCount);
  } else {
    readInputLocked(t, frameCount, gain, static_cast<Float32*>(buffer));
  }
  os_unfair_lock_unlock(&gRingLock);
}

}  // namespace

void clearRingLocked() {
  std::memset(gRingBuffer, 0, sizeof(gRingBuffer));
  gLastWriteEndFrame = 0;
}

OSStatus Orvane_StartIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32) {
  os_unfair_lock_lock(&gStateLock);
  if (gIOClientCount == 0) {
    // Starting from idle: a new timeline, and nothing left over from the last one.
    gAnchorHostTime = mach_absolute_time();
    gTimelineSeed += 1;
    os_unfair_lock_lock(&gRingLock);
    clearRingLocked();
    os_unfair_lock_unlock(&gRingLock);
  }
  gIOClientCount += 1;
  os_unfair_lock_unlock(&gStateLock);
  return kAudioHardwareNoError;
}

OSStatus Orvane_StopIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32) {
  os_unfair_lock_lock(&gStateLock);
  if (gIOClientCount > 0) {
    gIOClientCount -= 1;
    if (gIOClientCount == 0) {
      os_unfair_lock_lock(&gRingLock);
      clearRingLocked();
      os_unfair_lock_unlock(&gRingLock);
    }
  }
  os_unfair_lock_unlock(&gStateLock);
  return kAudioHardwareNoError;
}

// The device clock: whole periods of kRingFrames frames since the anchor,
// computed afresh from the host clock on every call.
OSStatus Orvane_GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID, UInt32, Float64* outSampleTime,
                                 UInt64* outHostTime, UInt64* outSeed) {
  const UInt64 now = mach_absolute_time();
  os_unfair_lock_lock(&gStateLock);
  const Float64 period = gHostTicksPerFrame * kRingFrames;
  UInt64 periods = 0;
  if (period > 0.0) {
    const UInt64 elapsed = now > gAnchorHostTime ? now - gAnchorHostTime : 0;
    periods = static_cast<UInt64>(static_cast<Float64>(elapsed) / period);
  }
  const Float64 sampleTime = static_cast<Float64>(periods) * kRingFrames;
  const UInt64 hostTime = gAnchorHostTime + static_cast<UInt64>(period * static_cast<Float64>(periods));
  const UInt64 seed = gTimelineSeed;
  os_unfair_lock_unlock(&gStateLock);

  if (outSampleTime != nullptr) *outSampleTime = sampleTime;
  if (outHostTime != nullptr) *outHostTime = hostTime;
  if (outSeed != nullptr) *outSeed = seed;
  return kAudioHardwareNoError;
}

OSStatus Orvane_WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32 operationID,
                                  Boolean* outWillDo, Boolean* outWillDoInPlace) {
  const bool willDo =
      operationID == kAudioServerPlugInIOOperationWriteMix || operationID == kAudioServerPlugInIOOperationReadInput;
  if (outWillDo != nullptr) *outWillDo = willDo;
  if (outWillDoInPlace != nullptr) *outWillDoInPlace = true;
  return kAudioHardwareNoError;
}

OSStatus Orvane_BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                                 const AudioServerPlugInIOCycleInfo*) {
  return kAudioHardwareNoError;
}

// Called on the IO thread. Every case answers 0: a cycle without usable time
// or buffer writes nothing and reads silence.
OSStatus Orvane_DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID, UInt32,
                              UInt32 operationID, UInt32 ioBufferFrameSize,
                              const AudioServerPlugInIOCycleInfo* ioCycleInfo, void* ioMainBuffer, void*) {
  if (ioBufferFrameSize == 0 || ioMainBuffer == nullptr) return kAudioHardwareNoError;
  if (operationID == kAudioServerPlugInIOOperationWriteMix) {
    writeMix(ioBufferFrameSize, ioCycleInfo, ioMainBuffer);
  } else if (operationID == kAudioServerPlugInIOOperationReadInput) {
    readInput(ioBufferFrameSize, ioCycleInfo, ioMainBuffer);
  }
  return kAudioHardwareNoError;
}

OSStatus Orvane_EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                               const AudioServerPlugInIOCycleInfo*) {
  return kAudioHardwareNoError;
}
