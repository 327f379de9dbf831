/*
 * Prepares the hub's log directory and hands back a write descriptor on hub.log, whose ownership
 * passes to the caller. Rotation has to come before creation, because renaming leaves no hub.log
 * behind.
 */
#include "HubLog.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <system_error>

namespace fs = std::filesystem;

fs::path hubLogsDir(const fs::path& home) { return home / "Library" / "Logs" / "Kalvun"; }

FileHandle openHubLogFile(const fs::path& logsDir) {
  std::error_code ignored;
  fs::create_directories(logsDir, ignored);

  const fs::path logPath = logsDir / "hub.log";
  const fs::path previousPath = logsDir / "hub.log.1";
  struct stat st {};
  if (::stat(logPath.c_str(), &st) == 0 && static_cast<std::int64_t>(st.st_size) > kHubLogRotationBytes) {
    std::remove(previousPath.c_str());
    std::rename(logPath.c_str(), previousPath.c_str());
  }

  // Checked again since rotation may just have moved the file. O_EXCL makes this step create only;
  // a file that appears meanwhile is simply opened below.
  if (::stat(logPath.c_str(), &st) != 0) {
    const int created = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (created >= 0) ::close(created);
  }

  const int fd = ::open(logPath.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ::lseek(fd, 0, SEEK_END);
  return FileHandle(fd);
}
