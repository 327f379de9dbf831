#pragma once
// One listed audio device and the JSON form of the device list.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct AudioDeviceInfo {
  uint32_t id = 0;
  std::string uid;
  std::string name;
  int64_t inputChannels = 0;
  int64_t outputChannels = 0;
  double sampleRate = 48000;
  bool isDefaultInput = false;
  bool isDefaultOutput = false;
};

// The list as a pretty-printed JSON array with sorted keys ("key" : value,
// two-space indent, solidus escaped, non-ASCII as is, shortest round-trip
// numbers), without a trailing line feed. Absent when it cannot be encoded:
// a sample rate that is not finite, or text that is not valid UTF-8.
std::optional<std::string> encodeDeviceList(const std::vector<AudioDeviceInfo>& devices);
