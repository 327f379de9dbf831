#pragma once
// "capture-device": raw 16-bit PCM from an input device to standard output
// until the reader goes away.
#include <cstdint>
#include <optional>
#include <string>

// Writes all count bytes to standard output, continuing short writes and
// retrying EINTR; ends the process with code 0 when the output is gone.
void writeAllStdout(const void* bytes, int64_t count);

// Never returns.
[[noreturn]] void runCaptureDevice(const std::optional<std::string>& deviceUID, double sampleRate, uint32_t channels);
