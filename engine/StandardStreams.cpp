#include "StandardStreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void reserveStandardStreams() {
  // Ascending, so that open() (lowest free descriptor) fills the one in hand.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int placeholder = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    // With the lower descriptors taken, open normally returns fd itself, and closing that would
    // undo the placeholder; only a different number is moved.
    if (placeholder >= 0 && placeholder != fd) {
      dup2(placeholder, fd);
      close(placeholder);
    }
  }
}

StdoutWrite writeAllToStdout(const void* bytes, int64_t count, int* error) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  int64_t total = 0;
  while (total < count) {
    const ssize_t n = write(STDOUT_FILENO, p + total, static_cast<size_t>(count - total));
    if (n > 0) {
      total += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n == 0 || errno == EPIPE) {
      // A zero return sets no errno, so it is decided before errno is looked at.
      return StdoutWrite::readerGone;
    } else {
      *error = errno;
      return StdoutWrite::failed;
    }
  }
  // A count of zero or less also ends here, without a write.
  return StdoutWrite::complete;
}

std::string stdoutFailureLine(int error) {
  return "stdout write failed: errno=" + std::to_string(error) + " " + std::strerror(error);
}

void exitAfterStdoutWrite(StdoutWrite outcome, int error) {
  if (outcome == StdoutWrite::failed) {
    std::fprintf(stderr, "%s\n", stdoutFailureLine(error).c_str());
    std::fflush(stderr);
    // Called on the capture queue's thread too, while the main thread still
    // reads the process-wide values: no static destructors may run under it.
    std::_Exit(kStdoutFailedExitCode);
  }
  // The reader went away: the normal end of a stream. The same rule holds
  // (this may be the capture queue's thread), so flush what stdio holds and
  // end without running static destructors.
  std::fflush(nullptr);
  std::_Exit(0);
}

void writeAllStdout(const void* bytes, int64_t count) {
  if (count < 1) return;
  int error = 0;
  const StdoutWrite outcome = writeAllToStdout(bytes, count, &error);
  if (outcome != StdoutWrite::complete) exitAfterStdoutWrite(outcome, error);
}

void writeResultLine(std::string_view text) {
  // Joined first, so that text and line feed go to one write call, not two.
  std::string line(text);
  line += '\n';
  writeAllStdout(line.data(), static_cast<int64_t>(line.size()));
}
