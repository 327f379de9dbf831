#pragma once
// Converts interleaved float audio between a queue's channel count and rate
// and a device's: channels first mapped (mono spread to every channel, many
// to mono averaged, otherwise channel by channel with extra channels silent),
// then resampled with libsoxr when the rates differ (fractional rates
// included). Equal rates pass through unchanged, sample for sample.
//
// Used by one queue thread at a time; buffers grow only when a larger block
// than before arrives, so steady streaming does not allocate.
#include <cstddef>
#include <vector>

struct soxr;

namespace audioclient {

class FormatConverter {
 public:
  FormatConverter() = default;
  ~FormatConverter();
  FormatConverter(const FormatConverter&) = delete;
  FormatConverter& operator=(const FormatConverter&) = delete;

  // False when the resampler cannot be made.
  bool configure(double fromRate, unsigned fromChannels, double toRate, unsigned toChannels);
  // Appends the converted form of `frames` input frames to out.
  void process(const float* in, size_t frames, std::vector<float>& out);
  unsigned fromChannels() const { return fromChannels_; }
  unsigned toChannels() const { return toChannels_; }
  double toRate() const { return toRate_; }
  double fromRateOrZero() const { return fromRate_; }

 private:
  double fromRate_ = 0, toRate_ = 0;
  unsigned fromChannels_ = 0, toChannels_ = 0;
  soxr* resampler_ = nullptr;
  std::vector<float> mapped_, resampled_;
};

// Maps channel counts as described above (in and out do not overlap).
void mapChannels(const float* in, unsigned inChannels, float* out, unsigned outChannels, size_t frames);

}  // namespace audioclient
