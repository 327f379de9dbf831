/*
 * Decides in two stages whether descriptor 3 can serve as the listening socket: first the
 * environment variables, then the kernel's own account of the descriptor. Failures in the first
 * stage are silent, except a count other than one, and those in the second set the error text.
 */
#include "ActivationSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace audioserver {

namespace {

constexpr int kFirstHandedOverFd = 3;  // SD_LISTEN_FDS_START

// Accepts only a wholly numeric string: "3" passes, while "3x", an empty value and an out-of-range
// number fail.
bool readNumber(const char* text, long* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtol(text, &end, 10);
  return errno == 0 && *end == '\0';
}

}  // namespace

int activationSocket(std::string* error) {
  error->clear();
  long pid = 0;
  long count = 0;
  const bool forUs = readNumber(std::getenv("LISTEN_PID"), &pid) && pid == static_cast<long>(getpid());
  const bool counted = readNumber(std::getenv("LISTEN_FDS"), &count);
  // Cleared before any return, so even a rejected handover is not inherited by children.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!forUs || !counted || count == 0) return -1;
  if (count != 1) {
    *error = "handed " + std::to_string(count) + " sockets; expected one";
    return -1;
  }
  const int fd = kFirstHandedOverFd;
  struct stat st{};
  int type = 0;
  int listening = 0;
  sockaddr_storage address{};
  socklen_t typeLength = sizeof type;
  socklen_t listeningLength = sizeof listening;
  socklen_t addressLength = sizeof address;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listeningLength) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) {
    *error = "the handed-over descriptor is not a socket";
    return -1;
  }
  if (address.ss_family != AF_UNIX || type != SOCK_SEQPACKET || !listening) {
    *error = "the handed-over socket is not a listening Unix sequenced-packet socket";
    return -1;
  }
  // Descriptors handed over across exec necessarily arrive without this flag.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace audioserver
