#pragma once
// Minimal RIFF/WAVE support for the simulated hardware: reading 16-bit,
// 24-bit, 32-bit integer or 32-bit float PCM into float samples, and writing
// 16-bit PCM whose header stays valid after every append. 16-bit samples
// convert with the audio stack's rule (wire/SampleConversion.h).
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

}  // namespace audioserver
