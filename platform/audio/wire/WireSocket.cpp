/*
 * Opens the local packet socket between server and client and moves whole packets, with at most
 * one descriptor handed over per receive. A server prepares the folder and then listens; a client
 * checks the folder, connects and checks which user is at the other end. Both then send with a
 * non-blocking call plus poll, and receive through one routine that copies each packet out of a
 * per-thread scratch area. Waiting for a packet is a plain block, a poll with a time limit, or a
 * short spin that falls back to blocking.
 */
#include "WireSocket.h"

#include "SharedRing.h"
#include "SpinWait.h"
#include "WireMessage.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <thread>

namespace audiowire {

// Moves a descriptor out of 0 to 2, where anything printing to standard output or error would
// write into it. It takes ownership: the old number is closed even when the duplication fails, and
// the result is then -1 with errno from fcntl, kept across the close. A negative input passes
// through with errno untouched.
int aboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  close(fd);
  errno = error;
  return moved;
}

// A variable that is set but empty counts as unset. The last choice puts the user id in the folder
// name, so that users sharing /tmp get different folders.
std::string defaultSocketPath() {
  if (const char* env = std::getenv("AUDIO_SERVER_SOCKET"); env && *env) return env;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) return std::string(rt) + "/orvane-audio/server.sock";
  return "/tmp/orvane-audio-" + std::to_string(getuid()) + "/server.sock";
}

// "/run/a/server.sock" gives "/run/a", "/server.sock" gives "/", and a bare "server.sock" gives
// ".".
static std::string folderOf(const std::string& socketPath) {
  auto slash = socketPath.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : socketPath.substr(0, slash));
}

// Returns an empty string on success, otherwise the reason. Only the last folder is created, so
// its parent must exist.
std::string prepareSocketFolder(const std::string& socketPath) {
  std::string dir = folderOf(socketPath);
  // An existing folder is accepted here because the checks below judge it the same way as a new
  // one.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "cannot create " + dir + ": " + std::strerror(errno);
  struct stat st{};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the next test
  // even if it points to a folder.
  if (lstat(dir.c_str(), &st) != 0) return "cannot inspect " + dir + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return dir + " is not a folder";
  if (st.st_uid != getuid()) return dir + " belongs to another user";
  // Any group or other bit refuses the folder: 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return dir + " can be entered by other users (mode must be 0700)";
  return {};
}

static bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the memset supplied: with the 108 bytes
  // Linux has here, 107 characters is the longest accepted.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

int listenAt(const std::string& path, std::string* error) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) {
    *error = "socket path is empty or too long: " + path;
    return -1;
  }
  int fd = aboveStandardStreams(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  struct stat st{};
  // bind fails on a path that already exists, so a socket left by an earlier run has to go first.
  // Anything other than a socket stays, and bind then reports it.
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  chmod(path.c_str(), 0600);
  return fd;
}

// Returns a blocking descriptor, or -1 with errno set. The socket is non-blocking only while
// connecting, so that the time limit can be kept.
int connectTo(const std::string& path, int timeoutMs) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = aboveStandardStreams(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd < 0) return -1;
  // A negative timeout becomes zero here, so a full backlog is then not retried.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN && std::chrono::steady_clock::now() < deadline) {
      // The server's backlog is full (a busy server, or one at its
      // descriptor limit): on a local socket no connection is under way, so
      // the socket is still unconnected; ask again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (errno != EINPROGRESS) {
      // EAGAIN gets this far only once the deadline has passed, so the caller sees it as a
      // timeout.
      int e = errno == EAGAIN ? ETIMEDOUT : errno;
      close(fd);
      errno = e;
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Being writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
    if (poll(&p, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      errno = err ? err : ETIMEDOUT;
      return -1;
    }
    break;
  }
  int flags = fcntl(fd, F_GETFL);
  // Receives without MSG_DONTWAIT rely on the socket blocking again.
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The client's counterpart of prepareSocketFolder: it creates nothing, and also accepts a folder
// owned by root, for a server that runs as root.
std::string checkServerFolder(const std::string& socketPath) {
  const std::string dir = folderOf(socketPath);
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return "cannot inspect " + dir + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return dir + " is not a folder";
  if (st.st_uid != getuid() && st.st_uid != 0) return dir + " belongs to another user";
  if ((st.st_mode & 077) != 0) return dir + " can be entered by other users (mode must be 0700)";
  return {};
}

int connectToServer(const std::string& path, int timeoutMs, std::string* fault) {
  if (std::string f = checkServerFolder(path); !f.empty()) {
    *fault = f;
    errno = EACCES;
    return -1;
  }
  int fd = connectTo(path, timeoutMs);
  if (fd < 0) {
    // Building the message may change errno, so it is saved and put back for the caller.
    int e = errno;
    *fault = std::strerror(e);
    errno = e;
    return -1;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  // The folder check looked at a path; this asks the kernel about the peer actually connected,
  // which must be the same user or root.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != getuid() && cred.uid != 0)) {
    close(fd);
    *fault = "the server at " + path + " runs as another user (uid " + std::to_string(cred.uid) + ")";
    errno = EACCES;
    return -1;
  }
  return fd;
}

// Waits until fd is ready for events; timeoutMs < 0 waits without limit.
static bool waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, timeoutMs);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// A negative passFd sends no descriptor. The kernel gives the receiver its own duplicate, so the
// caller still owns passFd and closes it.
bool sendPacket(int fd, const std::vector<uint8_t>& bytes, int passFd, int timeoutMs) {
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (passFd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
    // process. MSG_DONTWAIT leaves the waiting to poll below, where timeoutMs applies.
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(bytes.size())) return true;
    if (n >= 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!waitFor(fd, POLLOUT, timeoutMs)) return false;
  }
}

namespace {

// Owns the mapping until its thread ends. A failed mmap leaves data null, which receiveOnce
// reports as an error.
struct ScratchArea {
  ScratchArea() {
    void* p = mmap(nullptr, kMaxMessageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) data = static_cast<uint8_t*>(p);
  }
  ~ScratchArea() {
    if (data) munmap(data, kMaxMessageBytes);
  }
  ScratchArea(const ScratchArea&) = delete;
  ScratchArea& operator=(const ScratchArea&) = delete;
  uint8_t* data = nullptr;
};

// One recvmsg into the thread's scratch area (flags: MSG_DONTWAIT or 0). A
// socket with nothing to read shows as TimedOut.
RecvResult receiveOnce(int fd, std::vector<uint8_t>& buf, int* receivedFd, int flags) {
  // One scratch area per thread: sizing the caller's vector to the largest
  // packet on every call would clear a quarter megabyte each time. Its pages
  // are mapped on first touch, so a thread that only ever sees small packets
  // (a server has one per connection) costs a page, not the whole area.
  static thread_local ScratchArea scratch;
  if (!scratch.data) {
    buf.clear();
    return RecvResult::Error;
  }
  iovec iov{scratch.data, kMaxMessageBytes};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Holds up to four descriptors; more than that sets MSG_CTRUNC, and the packet is refused below.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    buf.clear();
    return RecvResult::TimedOut;
  }
  // Take ownership of every descriptor that came along, whatever else is wrong.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      got = aboveStandardStreams(got);
      // The first descriptor goes to the caller, who must close it even when the result is
      // Oversized. Further ones, or all when receivedFd is null, are closed here so they do not
      // leak.
      if (receivedFd && *receivedFd < 0) *receivedFd = got;
      else close(got);
    }
  }
  if (n < 0) {
    buf.clear();
    return RecvResult::Error;
  }
  if (n == 0) {
    buf.clear();
    return RecvResult::Closed;
  }
  if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
    buf.clear();
    return RecvResult::Oversized;
  }
  buf.assign(scratch.data, scratch.data + n);
  return RecvResult::Packet;
}

}  // namespace

RecvResult recvPacket(int fd, std::vector<uint8_t>& buf, int* receivedFd, int timeoutMs) {
  if (receivedFd) *receivedFd = -1;
  // Without a limit here the socket's own SO_RCVTIMEO, if any, applies.
  if (timeoutMs >= 0 && !waitFor(fd, POLLIN, timeoutMs)) {
    buf.clear();
    return RecvResult::TimedOut;
  }
  return receiveOnce(fd, buf, receivedFd, 0);
}

// Only the spin is limited in time; the final receive blocks. A close or an error during the spin
// returns at once and counts as neither hit nor miss.
RecvResult recvPacketSpinning(int fd, std::vector<uint8_t>& buf, int* receivedFd, SpinWait& spin) {
  if (receivedFd) *receivedFd = -1;
  const int64_t start = static_cast<int64_t>(monotonicNs());
  if (spin.shouldSpin(start)) {
    for (int64_t last = start;;) {
      RecvResult r = receiveOnce(fd, buf, receivedFd, MSG_DONTWAIT);
      if (r != RecvResult::TimedOut) {
        if (r == RecvResult::Packet) spin.hit();
        return r;
      }
      const int64_t now = static_cast<int64_t>(monotonicNs());
      // Two ways to miss: one pass took over 10 microseconds, so the thread probably lost its
      // core, or the whole spin has used up its budget.
      if (now - last > SpinWait::kSwitchedOutNs || now - start > spin.budgetNs()) {
        spin.miss();
        break;
      }
      last = now;
    }
  }
  return receiveOnce(fd, buf, receivedFd, 0);
}

}  // namespace audiowire
