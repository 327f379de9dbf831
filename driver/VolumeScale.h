#pragma once
// The input volume's linear mapping between its scalar and decibels:
// dB = (scalar - 1) * 60, so scalar 0 is -60 dB and scalar 1 is 0 dB.
#include <MacTypes.h>

#include <cmath>

inline constexpr Float32 kVolumeMinDecibels = -60.0f;
inline constexpr Float32 kVolumeMaxDecibels = 0.0f;

// fmax/fmin rather than std::clamp: a NaN comes out as the lower bound
// instead of travelling on into the audio.
inline Float32 clampScalar(Float32 scalar) { return std::fmin(std::fmax(scalar, 0.0f), 1.0f); }
inline Float32 clampDecibels(Float32 db) { return std::fmin(std::fmax(db, kVolumeMinDecibels), kVolumeMaxDecibels); }

inline Float32 scalarToDecibels(Float32 scalar) { return (clampScalar(scalar) - 1.0f) * 60.0f; }
inline Float32 decibelsToScalar(Float32 db) { return clampDecibels(db) / 60.0f + 1.0f; }
