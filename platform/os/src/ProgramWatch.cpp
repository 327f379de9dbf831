/*
 * Polls the path of the running executable from a detached thread and acts once the file there
 * differs from the one seen at start. watchOwnProgram fixes the path and the starting identity,
 * and watch compares each look with both that identity and the previous look. A settled
 * replacement leads through beforeRestart and handOver to execv; a settled removal, or a restart
 * that fails, ends in SIGTERM.
 */
#include "os/ProgramWatch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int kHandedOverFd = 3;  // the first descriptor of the LISTEN_FDS protocol

// A missing file keeps the defaults, so two looks at an absent file compare equal and a removal
// can settle too.
struct Identity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const Identity& other) const {
    return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

Identity identify(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return {};
  return Identity{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// The listening socket as descriptor 3, kept across exec, named in the
// environment for the new program.
bool handOver(int fd) {
  if (fd < 0) return true;
  // When fd is already 3, dup2 is skipped and close-on-exec may still be set, so the flag is
  // cleared below in either case.
  if (fd != kHandedOverFd && dup2(fd, kHandedOverFd) < 0) return false;
  const int flags = fcntl(kHandedOverFd, F_GETFD);
  if (flags < 0 || fcntl(kHandedOverFd, F_SETFD, flags & ~FD_CLOEXEC) != 0) return false;
  setenv("LISTEN_FDS", "1", 1);
  // execv keeps the pid, so this value still names the new program.
  setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  unsetenv("LISTEN_FDNAMES");
  return true;
}

void watch(std::string path, Identity running, char** argv, ProgramWatchOptions options) {
  const auto interval = std::chrono::milliseconds(options.intervalMs);
  Identity previous = running;
  for (;;) {
    std::this_thread::sleep_for(interval);
    const Identity now = identify(path);
    // With looks old, new, new, the second is unsettled and the third acts; a file still being
    // written keeps changing size or time and waits.
    const bool settled = now == previous;
    previous = now;
    if (!settled || now == running) continue;
    if (!now.exists) {
      std::fprintf(stderr, "%s was removed; ending.\n", path.c_str());
      std::fflush(stderr);
      kill(getpid(), SIGTERM);
      return;
    }
    // Not yet executable: previous already holds this identity, so the next look tries again.
    if (access(path.c_str(), X_OK) != 0) continue;
    std::fprintf(stderr, "%s was replaced; starting the new version.\n", path.c_str());
    // execv discards unflushed stdio buffers, so every output stream is flushed first.
    std::fflush(nullptr);
    if (options.beforeRestart) options.beforeRestart();
    // Returns only on failure.
    if (handOver(options.listeningFd)) execv(path.c_str(), argv);
    std::fprintf(stderr, "cannot start %s: %s; ending.\n", path.c_str(), std::strerror(errno));
    std::fflush(stderr);
    kill(getpid(), SIGTERM);
    return;
  }
}

}  // namespace

void watchOwnProgram(char** argv, ProgramWatchOptions options) {
  char buffer[4096];
  // Read once, up front: after a replacement this link follows the old file, not the new one at
  // the path.
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return;
  std::string path(buffer, static_cast<std::size_t>(length));
  const Identity running = identify(path);
  if (!running.exists) return;
  std::thread(watch, std::move(path), running, argv, std::move(options)).detach();
}
