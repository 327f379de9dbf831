#pragma once
// The formats a device may run with, held by both ends: the server refuses a
// world, an added device or a rate outside them, and a client refuses a
// stream whose server claims one (a broken or hostile server must not make a
// client allocate or index by whatever it sends).
#include <cmath>
#include <cstdint>

namespace audiowire {

constexpr double kMinDeviceRate = 1000;
constexpr double kMaxDeviceRate = 768000;
constexpr uint32_t kMinCycleFrames = 16;
constexpr uint32_t kMaxCycleFrames = 8192;
// An IO cycle lasts at least a quarter of a millisecond: shorter ones keep a
// real-time thread busy (a million hertz in 16-frame cycles is 62500 wake-ups
// a second).
constexpr double kMinCycleSeconds = 0.00025;
// Channels of one side of a device, all its streams together (a ring's limit).
constexpr uint32_t kMaxDeviceChannels = 64;

inline bool deviceRateFits(double rate) {
  return std::isfinite(rate) && rate >= kMinDeviceRate && rate <= kMaxDeviceRate;
}
inline bool cycleFits(uint32_t frames, double rate) {
  if (frames < kMinCycleFrames || frames > kMaxCycleFrames || !deviceRateFits(rate)) return false;
  return frames / rate >= kMinCycleSeconds;
}

}  // namespace audiowire
