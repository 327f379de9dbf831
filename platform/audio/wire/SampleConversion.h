#pragma once
// The one conversion between 32-bit float and 16-bit integer samples of the
// audio server and its client library (WAV files, signals, audio queues), so
// that 16-bit audio survives a trip through float unchanged: a 16-bit value
// s is the float s / 32768, and a float goes back by scaling with 32768 and
// rounding to the nearest value, saturating at both ends (NaN becomes 0).
//
// The engine keeps a rule of its own for what capture-system writes
// (engine/SystemCaptureConversion.cpp): it clamps to [-1, 1] (NaN counting as
// 1), scales by 32767 and truncates toward zero, so its full scale is
// symmetric (+-32767, never -32768) and a sample is at most one step nearer
// zero than here. Its vector loop and its tests rest on that rule, and the
// engine is built against the platform's public headers only, so it is not
// folded into this one.
#include <cstdint>

namespace audiowire {

inline int16_t floatToS16(float x) {
  float v = x * 32768.0f;
  if (!(v < 32767.0f)) return v != v ? 0 : 32767;
  if (v < -32768.0f) return -32768;
  return static_cast<int16_t>(v < 0 ? v - 0.5f : v + 0.5f);
}

inline float s16ToFloat(int16_t s) { return static_cast<float>(s) / 32768.0f; }

}  // namespace audiowire
