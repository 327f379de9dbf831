#pragma once
// The hub's log: ~/Library/Logs/Kalvun/hub.log, kept in two generations.
#include <cstdint>
#include <filesystem>

#include "FileHandle.h"

// A log strictly larger than this is moved to hub.log.1 when next opened.
inline constexpr std::int64_t kHubLogRotationBytes = 5 * 1024 * 1024;

// ~/Library/Logs/Kalvun
std::filesystem::path hubLogsDir(const std::filesystem::path& home);

// Creates `logsDir`, rotates an oversized hub.log, creates it when missing and
// opens it for writing at its end. File-system errors are ignored; only a
// failure to open yields an empty handle. Never truncates.
FileHandle openHubLogFile(const std::filesystem::path& logsDir);
