#pragma once
#include <cstdint>
#include <optional>
#include <string>

// "capture-device": raw PCM from an input device to standard output. Never returns.
[[noreturn]] void runCaptureDevice(const std::optional<std::string>& deviceUID, double sampleRate, uint32_t channels);
