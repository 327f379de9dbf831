/*
 * Carries text in a sealed memfd: one function writes and seals it, the other verifies the seals
 * and size before reading it back. Neither closes a descriptor it hands over or is given.
 */
#include "TextAttachment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace audiowire {

int textAttachment(const std::string& text) {
  int fd = memfd_create("orvane-audio-text", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  // Sealing comes last, since F_SEAL_WRITE would make the writes above fail.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool readTextAttachment(int fd, std::string& text) {
  struct stat st{};
  // Sealed against writes and resizing: what is measured is what is read.
  const int seals = fcntl(fd, F_GET_SEALS);
  const int wanted = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  if (seals < 0 || (seals & wanted) != wanted || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<size_t>(st.st_size) > kMaxAttachedTextBytes)
    return false;
  text.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < text.size()) {
    // Reads at explicit offsets because a passed descriptor shares its file position with the
    // writer's, which is left at the end of the text.
    ssize_t n = pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace audiowire
