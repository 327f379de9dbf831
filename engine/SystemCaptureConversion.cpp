#include "SystemCaptureConversion.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Clamped to [-1, 1]; NaN counts as full scale positive. Written as two
// selects so that loops over it vectorize.
inline float clampSample(float x) {
  const float high = !(x <= 1.0f) ? 1.0f : x;  // NaN fails the test too
  return high < -1.0f ? -1.0f : high;
}

inline int16_t floatToInt16(float x) { return static_cast<int16_t>(x * 32767.0f); }

inline int16_t mixFloat(float left, float right) { return static_cast<int16_t>((left + right) * 0.5f * 32767.0f); }

// One source sample as float, read without alignment assumptions (buffer
// data handed over by the platform is 4-byte aligned, but nothing promises it).
inline float loadFloat(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline int16_t loadInt16(const uint8_t* p) {
  int16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Interleaved source with stride samples per frame; left is sample 0, right
// is sample 1 when there is one, else the left sample again.
// Stereo to stereo is a straight sample-by-sample map, the common case on
// the IO thread, so it gets a vector loop. The vector steps give exactly the
// scalar results: min(x, 1) yields its second operand for NaN, so NaN becomes
// 1 as above; the product is the same float product; the conversion
// truncates; the pack cannot saturate because |sample| <= 32767.
void convertStereoFloatToStereo(const uint8_t* src, uint32_t frames, int16_t* out) {
  const size_t samples = size_t{frames} * 2;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 minusOne = _mm_set1_ps(-1.0f);
  const __m128 scale = _mm_set1_ps(32767.0f);
  for (; i + 8 <= samples; i += 8) {
    const __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(src + 4 * i));
    const __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(src + 4 * i + 16));
    const __m128i ia = _mm_cvttps_epi32(_mm_mul_ps(_mm_max_ps(_mm_min_ps(a, one), minusOne), scale));
    const __m128i ib = _mm_cvttps_epi32(_mm_mul_ps(_mm_max_ps(_mm_min_ps(b, one), minusOne), scale));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(ia, ib));
  }
#endif
  for (; i < samples; ++i) out[i] = floatToInt16(clampSample(loadFloat(src + 4 * i)));
}

uint32_t convertInterleavedFloat(const uint8_t* src, uint32_t stride, uint32_t frames, uint32_t outChannels,
                                 int16_t* out) {
  if (stride == 2 && outChannels == 2) {
    convertStereoFloatToStereo(src, frames, out);
    return frames;
  }
  const uint32_t rightOffset = stride >= 2 ? 4 : 0;
  const size_t frameBytes = size_t{stride} * 4;
  if (outChannels == 2) {
    for (uint32_t i = 0; i < frames; ++i, src += frameBytes) {
      out[2 * i] = floatToInt16(clampSample(loadFloat(src)));
      out[2 * i + 1] = floatToInt16(clampSample(loadFloat(src + rightOffset)));
    }
  } else {
    for (uint32_t i = 0; i < frames; ++i, src += frameBytes) {
      out[i] = mixFloat(clampSample(loadFloat(src)), clampSample(loadFloat(src + rightOffset)));
    }
  }
  return frames;
}

uint32_t convertPlanarFloat(const uint8_t* left, const uint8_t* right, uint32_t frames, uint32_t outChannels,
                            int16_t* out) {
  if (outChannels == 2) {
    for (uint32_t i = 0; i < frames; ++i) {
      out[2 * i] = floatToInt16(clampSample(loadFloat(left + 4 * size_t{i})));
      out[2 * i + 1] = floatToInt16(clampSample(loadFloat(right + 4 * size_t{i})));
    }
  } else {
    for (uint32_t i = 0; i < frames; ++i) {
      out[i] = mixFloat(clampSample(loadFloat(left + 4 * size_t{i})), clampSample(loadFloat(right + 4 * size_t{i})));
    }
  }
  return frames;
}

uint32_t convertInterleavedInt16(const uint8_t* src, uint32_t stride, uint32_t frames, uint32_t outChannels,
                                 int16_t* out) {
  const uint32_t rightOffset = stride >= 2 ? 2 : 0;
  const size_t frameBytes = size_t{stride} * 2;
  if (outChannels == 2) {
    for (uint32_t i = 0; i < frames; ++i, src += frameBytes) {
      out[2 * i] = loadInt16(src);
      out[2 * i + 1] = loadInt16(src + rightOffset);
    }
  } else {
    for (uint32_t i = 0; i < frames; ++i, src += frameBytes) {
      // Summed in 32 bits; integer division rounds toward zero.
      out[i] = static_cast<int16_t>((int32_t{loadInt16(src)} + int32_t{loadInt16(src + rightOffset)}) / 2);
    }
  }
  return frames;
}

}  // namespace

CaptureSourceFormat captureSourceFormat(const AudioStreamBasicDescription& format) {
  return {(format.mFormatFlags & kAudioFormatFlagIsFloat) != 0,
          (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0, format.mBitsPerChannel,
          (format.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0,
          (format.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0};
}

uint32_t convertCaptureCycle(const AudioBufferList* input, const CaptureSourceFormat& format, uint32_t outChannels,
                             int16_t* out) {
  if (input == nullptr || input->mNumberBuffers == 0) return 0;
  // The loads below read native (little-endian) 32-bit floats and signed
  // 16-bit integers; nothing else may reach them.
  if (format.isBigEndian) return 0;
  if (format.isFloat && format.bitsPerChannel != 32) return 0;
  const AudioBuffer& first = input->mBuffers[0];

  if (format.isFloat && format.isNonInterleaved && input->mNumberBuffers >= 2) {
    const AudioBuffer& second = input->mBuffers[1];
    if (first.mData == nullptr || second.mData == nullptr) return 0;
    // The shorter plane bounds the frames, so a right plane shorter than the
    // left one is never read past its end.
    const uint32_t frames =
        std::min({first.mDataByteSize / 4, second.mDataByteSize / 4, kMaxCaptureFrames});
    return convertPlanarFloat(static_cast<const uint8_t*>(first.mData), static_cast<const uint8_t*>(second.mData),
                              frames, outChannels, out);
  }

  const uint32_t stride = first.mNumberChannels < 2 ? 1 : first.mNumberChannels;
  if (first.mData == nullptr) return 0;
  const auto* src = static_cast<const uint8_t*>(first.mData);
  if (format.isFloat) {
    const uint32_t frames = std::min(first.mDataByteSize / 4 / stride, kMaxCaptureFrames);
    return convertInterleavedFloat(src, stride, frames, outChannels, out);
  }
  if (format.bitsPerChannel == 16 && format.isSignedInteger && !format.isNonInterleaved) {
    const uint32_t frames = std::min(first.mDataByteSize / 2 / stride, kMaxCaptureFrames);
    return convertInterleavedInt16(src, stride, frames, outChannels, out);
  }
  return 0;
}
