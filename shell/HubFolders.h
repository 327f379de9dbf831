#pragma once
// Where the hub's files live on this platform. The folders that the desktop
// the application was first written for keeps under ~/Library are the XDG
// ones here:
//
//   ~/Library/Application Support/Kalvun  ->  $XDG_DATA_HOME/Kalvun  (~/.local/share/Kalvun)
//   ~/Library/Logs/Kalvun                 ->  $XDG_STATE_HOME/Kalvun (~/.local/state/Kalvun)
//
// Both are the user's alone (0700), as is every file in them (0600).
#include <filesystem>

// $XDG_DATA_HOME/Kalvun when `xdgDataHome` is an absolute path, else
// `home`/.local/share/Kalvun.
std::filesystem::path hubDataDir(const std::filesystem::path& home, const char* xdgDataHome);
// $XDG_STATE_HOME/Kalvun when `xdgStateHome` is an absolute path, else
// `home`/.local/state/Kalvun. The hub's log is hub.log there.
std::filesystem::path hubLogsDir(const std::filesystem::path& home, const char* xdgStateHome);

// Creates `dir` and its missing parents, each new one 0700, and takes group
// and others' access off `dir` itself when it is this user's. Errors are
// ignored.
void makePrivateDirectories(const std::filesystem::path& dir);

// Moves what an earlier version left in ~/Library/Application Support/Kalvun
// into `dataDir` and ~/Library/Logs/Kalvun into `logsDir` (an entry that
// already exists there is left behind), makes the moved files 0600, and
// removes the old folders and their ~/Library parents once they are empty.
// Nothing happens when there is nothing to move. Errors are ignored.
void moveLegacyFolders(const std::filesystem::path& home, const std::filesystem::path& dataDir,
                       const std::filesystem::path& logsDir);
