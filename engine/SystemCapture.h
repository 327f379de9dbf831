#pragma once
#include <cstdint>
#include <optional>

// "capture-system": everything the machine plays, to standard output. Never returns.
[[noreturn]] void runCaptureSystem(double sampleRate, uint32_t channels, std::optional<int32_t> excludePID, bool muteLocal);
