/*
 * Works out buffer sizes for 16-bit PCM and describes that format to the platform. The layout from
 * streamLayout goes into pcm16Format, which narrows the frame size to 32 bits unchecked and so
 * relies on the channel limit applied here.
 */
#include "StreamLayout.h"

#include <cmath>
#include <cstdio>

std::optional<StreamLayout> streamLayout(double sampleRate, uint32_t channels, double bufferSeconds) {
  if (!std::isfinite(sampleRate) || channels >= 2147483648u) return std::nullopt;
  const double frames = sampleRate * bufferSeconds;
  // 2^63 is the first value beyond a signed 64-bit integer.
  if (frames < 0 || frames >= 9223372036854775808.0) return std::nullopt;
  StreamLayout l;
  // The fraction is dropped: 11025 Hz for 0.01 s gives 110 frames.
  l.framesPerBuffer = static_cast<int64_t>(frames);
  // Two bytes per sample: 480 frames of 2 channels take 4 bytes each, 1920 per buffer.
  l.bytesPerFrame = 2 * static_cast<int64_t>(channels);
  if (__builtin_mul_overflow(l.framesPerBuffer, l.bytesPerFrame, &l.bytesPerBuffer) || l.bytesPerBuffer > UINT32_MAX)
    return std::nullopt;
  return l;
}

std::string truncatedRate(double sampleRate) {
  double t = std::trunc(sampleRate);
  if (t == 0) t = 0;  // no "-0"
  // The largest finite double has 309 digits before the point, so sign and terminator fit too.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.0f", t);
  return buf;
}

std::string layoutRefusal(const char* command, double sampleRate, uint32_t channels) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s: unsupported stream format: rate=%g channels=%u", command, sampleRate, channels);
  return buf;
}

AudioStreamBasicDescription pcm16Format(double sampleRate, uint32_t channels, const StreamLayout& layout) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = sampleRate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = static_cast<UInt32>(layout.bytesPerFrame);
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = static_cast<UInt32>(layout.bytesPerFrame);
  format.mChannelsPerFrame = channels;
  format.mBitsPerChannel = 16;
  return format;
}
