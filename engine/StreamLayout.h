#pragma once
// The buffer layout of a 16-bit PCM audio queue for a rate, a channel count
// and a buffer duration, or its absence when no layout exists: a rate that is
// not finite or is negative, a channel count of 2^31 or more, or sizes that
// do not fit (buffer bytes beyond 32 bits, ring bytes beyond 64 bits).
#include <CoreAudio/CoreAudioTypes.h>

#include <cstdint>
#include <optional>
#include <string>

struct StreamLayout {
  int64_t framesPerBuffer;
  int64_t bytesPerFrame;
  int64_t bytesPerBuffer;
};

std::optional<StreamLayout> streamLayout(double sampleRate, uint32_t channels, double bufferSeconds);
// The engine's PCM as an audio queue sees it: interleaved, packed, signed
// 16-bit little-endian samples at this rate and channel count.
AudioStreamBasicDescription pcm16Format(double sampleRate, uint32_t channels, const StreamLayout& layout);
// The refusal line (without line feed) for a command and its values.
std::string layoutRefusal(const char* command, double sampleRate, uint32_t channels);
// The rate as the readiness lines show it: truncated toward zero.
std::string truncatedRate(double sampleRate);
