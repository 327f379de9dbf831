#include "HubLog.h"

#include "HubFolders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <system_error>

namespace fs = std::filesystem;

FileHandle openHubLogFile(const fs::path& logsDir) {
  makePrivateDirectories(logsDir);

  const fs::path logPath = logsDir / "hub.log";
  const fs::path previousPath = logsDir / "hub.log.1";
  struct stat st {};
  if (::stat(logPath.c_str(), &st) == 0 && static_cast<std::int64_t>(st.st_size) > kHubLogRotationBytes) {
    std::remove(previousPath.c_str());
    std::rename(logPath.c_str(), previousPath.c_str());
  }

  // The generation before, from an earlier version, is closed to others too.
  if (::lstat(previousPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 0077) != 0) {
    ::chmod(previousPath.c_str(), 0600);
  }

  if (::stat(logPath.c_str(), &st) != 0) {
    const int created = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (created >= 0) ::close(created);
  }

  const int fd = ::open(logPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  // A log made readable to others by an earlier version is closed to them.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) != 0) {
    ::fchmod(fd, 0600);
  }
  ::lseek(fd, 0, SEEK_END);
  return FileHandle(fd);
}
