#include "DaemonLink.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "DesktopProtocol.h"

namespace desktop {

namespace {

std::mutex reportLock;
std::string reportedPath;  // the socket already named in a line
std::string reachedPath;   // a socket this process has reached a daemon at

// Why nobody answers at `path`: the socket is missing, nobody listens behind
// it, or whoever listens is another user (connectToDaemon refuses those).
std::string absenceReason(const std::string& path, int connectErrno) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISSOCK(st.st_mode)) return "not a socket";
  if (connectErrno != 0) return std::strerror(connectErrno);
  return "answered by another user";
}

// Only for a daemon this process never reached: one that goes away later is
// reported by what failed (a restore, a paste).
void reportAbsent(const std::string& path, int connectErrno) {
  std::lock_guard<std::mutex> guard(reportLock);
  if (path == reportedPath || path == reachedPath) return;
  reportedPath = path;
  std::fprintf(stderr, "desktop services not running: no desktop services at %s (%s)\n", path.c_str(),
               absenceReason(path, connectErrno).c_str());
  std::fflush(stderr);
}

}  // namespace

int connectDesktopDaemon() {
  const std::string path = defaultSocketPath();
  errno = 0;
  const int fd = connectToDaemon(path);
  if (fd < 0) {
    reportAbsent(path, errno);
  } else {
    std::lock_guard<std::mutex> guard(reportLock);
    reachedPath = path;
  }
  return fd;
}

bool callDesktopDaemon(const WireWriter& request, std::string& response, int answerTimeoutMs) {
  const int fd = connectDesktopDaemon();
  if (fd < 0) return false;
  const bool ok = sendFrame(fd, request.payload(), kClientTimeoutMs) &&
                  recvFrame(fd, response, answerTimeoutMs, kMaxResponseFrameBytes) && !response.empty();
  close(fd);
  return ok;
}

}  // namespace desktop
