#pragma once
// The sample conversion of "capture-system": one IO cycle's input buffer
// list, in the aggregate device's stream format, to signed 16-bit
// interleaved PCM with one or two channels.
//
// Runs on the device's real-time IO thread: no allocation, no lock, no
// system call, bounded work (at most kMaxCaptureFrames frames per call).
#include <CoreAudio/CoreAudioTypes.h>

#include <cstdint>

// Frames converted per cycle at most; the rest of a longer cycle is dropped.
inline constexpr uint32_t kMaxCaptureFrames = 8192;

// The parts of the source stream format that choose the conversion path.
struct CaptureSourceFormat {
  bool isFloat = false;           // kAudioFormatFlagIsFloat
  bool isNonInterleaved = false;  // kAudioFormatFlagIsNonInterleaved
  uint32_t bitsPerChannel = 0;
  bool isSignedInteger = false;   // kAudioFormatFlagIsSignedInteger
  bool isBigEndian = false;       // kAudioFormatFlagIsBigEndian
};

CaptureSourceFormat captureSourceFormat(const AudioStreamBasicDescription& format);

// Converts the cycle into out, which has room for kMaxCaptureFrames frames
// of outChannels samples, and returns the number of frames written (0 when
// the list carries nothing usable or the format is not one of the three
// that are understood: planar 32-bit float with two buffers or more,
// interleaved 32-bit float, interleaved signed 16-bit integer; all of them
// little-endian). Any other format, 64-bit float or unsigned or big-endian
// samples among them, yields nothing rather than noise.
//
// Only the first two source channels are used (a mono source counts as both).
// outChannels 2 keeps left and right; any other value mixes them down to one
// sample per frame, so callers pass only 1 or 2.
uint32_t convertCaptureCycle(const AudioBufferList* input, const CaptureSourceFormat& format,
                             uint32_t outChannels, int16_t* out);
