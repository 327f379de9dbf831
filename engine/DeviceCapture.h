#pragma once
// "capture-device": raw 16-bit PCM from an input device to standard output
// until the reader goes away.
#include <cstdint>
#include <optional>
#include <string>

// Never returns.
[[noreturn]] void runCaptureDevice(const std::optional<std::string>& deviceUID, double sampleRate, uint32_t channels);
