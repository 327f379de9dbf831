/*
 * Converts interleaved float audio between channel counts and sample rates. Channels are mapped
 * first, so the resampler runs at the output channel count; equal rates bypass it. configure()
 * must come before process(), which appends to the caller's vector.
 */
#include "FormatConverter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace audioclient {

void mapChannels(const float* in, unsigned inCh, float* out, unsigned outCh, size_t frames) {
  if (inCh == outCh) {
    std::memcpy(out, in, sizeof(float) * frames * inCh);
    return;
  }
  for (size_t f = 0; f < frames; ++f) {
    const float* src = in + f * inCh;
    float* dst = out + f * outCh;
    if (inCh == 1) {
      for (unsigned c = 0; c < outCh; ++c) dst[c] = src[0];
    } else if (outCh == 1) {
      // Averaging keeps the mix within the range of its inputs: 0.5 and 0.25 give 0.375.
      float sum = 0;
      for (unsigned c = 0; c < inCh; ++c) sum += src[c];
      dst[0] = sum / static_cast<float>(inCh);
    } else {
      // Surplus inputs are dropped and surplus outputs are silent.
      for (unsigned c = 0; c < outCh; ++c) dst[c] = c < inCh ? src[c] : 0.f;
    }
  }
}

FormatConverter::~FormatConverter() {
  if (resampler_) soxr_delete(resampler_);
}

bool FormatConverter::configure(double fromRate, unsigned fromChannels, double toRate, unsigned toChannels) {
  if (resampler_) soxr_delete(resampler_);
  // process() reads null as "no resampling", and the equal-rate return below relies on it.
  resampler_ = nullptr;
  fromRate_ = fromRate;
  toRate_ = toRate;
  fromChannels_ = fromChannels;
  toChannels_ = toChannels;
  if (fromRate == toRate) return true;
  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
  resampler_ = soxr_create(fromRate, toRate, toChannels, &error, &io, &quality, nullptr);
  return error == nullptr && resampler_ != nullptr;
}

void FormatConverter::process(const float* in, size_t frames, std::vector<float>& out) {
  // soxr takes a null input as end of stream, which an empty buffer could look like.
  if (frames == 0) return;
  mapped_.resize(frames * toChannels_);
  mapChannels(in, fromChannels_, mapped_.data(), toChannels_, frames);
  if (!resampler_) {
    out.insert(out.end(), mapped_.begin(), mapped_.end());
    return;
  }
  // 480 frames from 48000 to 44100 give 441, plus 64 spare for samples soxr held back earlier.
  size_t room = static_cast<size_t>(std::ceil(static_cast<double>(frames) * toRate_ / fromRate_)) + 64;
  resampled_.resize(room * toChannels_);
  size_t used = 0, made = 0;
  soxr_process(resampler_, mapped_.data(), frames, &used, resampled_.data(), room, &made);
  // soxr may deliver fewer frames than there is room for, even none, so only those made are
  // appended.
  out.insert(out.end(), resampled_.begin(), resampled_.begin() + static_cast<std::ptrdiff_t>(made * toChannels_));
}

}  // namespace audioclient
