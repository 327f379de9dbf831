/*
 * Works out the hub's data and log folders, creates them private to the user and carries over what
 * the old ~/Library folders hold. moveLegacyFolders runs moveEntries once per folder, and that
 * prepares the target with makePrivateDirectories before it renames entries into it.
 */
#include "HubFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path xdgFolder(const fs::path& home, const char* variable, const char* fallback) {
  // XDG's base directories ignore relative values.
  if (variable != nullptr && variable[0] == '/') return fs::path(variable) / "Kalvun";
  return home / fallback / "Kalvun";
}

void makePrivate(const fs::path& path, mode_t mode) {
  // lstat looks at the path itself, so a symbolic link is left alone and the mode of its target
  // does not change.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid() && !S_ISLNK(st.st_mode) &&
      (st.st_mode & 0777) != mode) {
    ::chmod(path.c_str(), mode);
  }
}

// True when there was a folder `from` to move out of.
bool moveEntries(const fs::path& from, const fs::path& to) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(from, error))) return false;
  makePrivateDirectories(to);
  for (const fs::directory_entry& entry : fs::directory_iterator(from, error)) {
    const fs::path target = to / entry.path().filename();
    if (fs::exists(fs::symlink_status(target, error))) continue;
    // A rename cannot cross file systems; such an entry fails here and stays in the old folder.
    fs::rename(entry.path(), target, error);
    if (error) continue;
    if (fs::is_regular_file(fs::symlink_status(target, error))) makePrivate(target, 0600);
  }
  fs::remove(from, error);  // only when it is empty now
  return true;
}

}  // namespace

fs::path hubDataDir(const fs::path& home, const char* xdgDataHome) {
  return xdgFolder(home, xdgDataHome, ".local/share");
}

fs::path hubLogsDir(const fs::path& home, const char* xdgStateHome) {
  return xdgFolder(home, xdgStateHome, ".local/state");
}

void makePrivateDirectories(const fs::path& dir) {
  std::error_code error;
  // The missing ones from the outermost in, so each is made 0700.
  fs::path existing = dir;
  std::vector<fs::path> missing;
  // With only /home/u present, /home/u/.local/state/Kalvun collects Kalvun, state and .local,
  // which are then made in reverse. The root is its own parent, which ends the climb.
  while (!existing.empty() && !fs::exists(existing, error) && existing != existing.parent_path()) {
    missing.push_back(existing);
    existing = existing.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
  makePrivate(dir, 0700);
}

void moveLegacyFolders(const fs::path& home, const fs::path& dataDir, const fs::path& logsDir) {
  const fs::path library = home / "Library";
  const bool movedData = moveEntries(library / "Application Support" / "Kalvun", dataDir);
  const bool movedLogs = moveEntries(library / "Logs" / "Kalvun", logsDir);
  // Folders of the user's own that held nothing of ours stay.
  if (!movedData && !movedLogs) return;
  std::error_code error;
  // fs::remove takes a directory only when it is empty, so the two subfolders go before Library.
  fs::remove(library / "Application Support", error);
  fs::remove(library / "Logs", error);
  fs::remove(library, error);
}
