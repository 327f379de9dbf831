#pragma once
// Minimal RIFF/WAVE support for the simulated hardware: reading 16-bit,
// 24-bit, 32-bit integer or 32-bit float PCM into float samples, and writing
// 16-bit PCM whose header stays valid after every append.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace audioserver {

struct WavData {
  double sampleRate = 0;
  uint32_t channels = 0;
  std::vector<float> samples;  // interleaved, in [-1, 1)
};

// Empty text on success, else the fault.
std::string readWav(const std::string& path, WavData& out);

class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  bool open(const std::string& path, uint32_t sampleRate, uint16_t channels);
  // Appends samples (converted to 16-bit) and rewrites the header's sizes.
  bool append(const float* interleaved, size_t samples);
  void close();
  bool isOpen() const { return file_ != nullptr; }

 private:
  FILE* file_ = nullptr;
  uint32_t dataBytes_ = 0;
  std::vector<int16_t> buffer_;
};

// The conversions that every part of the stack uses, so that 16-bit audio
// survives a trip through 32-bit float unchanged.
inline int16_t floatToS16(float x) {
  float v = x * 32768.0f;
  if (!(v < 32767.0f)) return v != v ? 0 : 32767;
  if (v < -32768.0f) return -32768;
  return static_cast<int16_t>(v < 0 ? v - 0.5f : v + 0.5f);
}
inline float s16ToFloat(int16_t s) { return static_cast<float>(s) / 32768.0f; }

}  // namespace audioserver
