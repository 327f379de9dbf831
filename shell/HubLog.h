#pragma once
// The hub's log: hub.log in the logs folder (HubFolders.h), kept in two
// generations, the user's alone (0600 in a 0700 folder).
#include <cstdint>
#include <filesystem>

#include "FileHandle.h"

// A log strictly larger than this is moved to hub.log.1 when next opened.
inline constexpr std::int64_t kHubLogRotationBytes = 5 * 1024 * 1024;


// Creates `logsDir` (0700), rotates an oversized hub.log, creates it when missing and
// opens it for writing at its end. File-system errors are ignored; only a
// failure to open yields an empty handle. Never truncates.
FileHandle openHubLogFile(const std::filesystem::path& logsDir);
