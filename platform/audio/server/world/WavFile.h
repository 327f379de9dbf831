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

// The largest WAV file read (a signal or injected audio) and its channels.
constexpr uint64_t kMaxWavBytes = 64 * 1024 * 1024;
constexpr uint32_t kMaxWavChannels = 64;

// Reads a regular file of at most kMaxWavBytes. Empty text on success, else
// the fault.
std::string readWav(const std::string& path, WavData& out);

// Writes 16-bit PCM. The header is rewritten after every append, so it
// always states exactly the whole frames in the file, also after a failed
// write (a full disk, a file size limit): the file is cut back to the last
// whole frame and no further audio is taken.
class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  // Creates or replaces a regular file, without ever waiting in the open; false
  // (and error()) when it cannot be written or names anything else (a fifo, a
  // device).
  bool open(const std::string& path, uint32_t sampleRate, uint16_t channels);
  // Appends samples (converted to 16-bit) and rewrites the header's sizes.
  // False once a write has failed; error() says why.
  bool append(const float* interleaved, size_t samples);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  // The first write fault ("" while none).
  const std::string& error() const { return error_; }
  uint32_t dataBytes() const { return dataBytes_; }

 private:
  bool writeAt(const void* data, size_t size, uint64_t offset, size_t* written);
  bool writeSizes();
  int fd_ = -1;
  uint16_t channels_ = 0;
  uint32_t dataBytes_ = 0;
  std::string error_;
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
