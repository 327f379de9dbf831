#pragma once
#include <cstdint>
#include <optional>
#include <string>

// "play-mic": raw PCM from standard input into an output device.
void runPlayMic(const std::optional<std::string>& deviceUID, double sampleRate, uint32_t channels);
