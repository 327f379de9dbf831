#include "DesktopServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DesktopProtocol.h"
#include "Wire.h"

// Listening, accepting and the loop that serves every connection.

namespace desktop {
namespace {

// Beyond this many connections the daemon stops accepting until one ends;
// the waiting clients sit in the listen backlog and give up on their own.
constexpr std::size_t kMaxConnections = 512;
// How long accepting pauses when the daemon is out of descriptors.
constexpr int kAcceptPauseMs = 100;
// A focused application that lets this much of its key events pile up
// unread loses the focus.
constexpr std::size_t kMaxFocusBacklog = 1u << 20;

std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

DesktopServer::~DesktopServer() {
  if (backends_.controls) backends_.controls->dropFocus();
  for (ConnectionPtr& c : clients_) close(c->fd);
  if (listenFd_ >= 0) close(listenFd_);
}

bool DesktopServer::listenOn(const std::string& socketPath, std::string& error) {
  sockaddr_un addr{};
  if (socketPath.empty() || socketPath.size() >= sizeof(addr.sun_path)) {
    error = "socket path is empty or too long: " + socketPath;
    return false;
  }
  std::string folder = folderOf(socketPath);
  struct stat st{};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "socket folder is missing: " + folder;
    return false;
  }
  if (st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    error = "socket folder must belong to this user and be closed to others: " + folder;
    return false;
  }

  if (lstat(socketPath.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = "not a socket: " + socketPath;
      return false;
    }
    int probe = connectToDaemon(socketPath);
    if (probe >= 0) {
      close(probe);
      error = "another desktop-services already listens on " + socketPath;
      return false;
    }
    unlink(socketPath.c_str());
  }

  listenFd_ = aboveStandardStreams(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listenFd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // bind makes the socket with the mode that the umask leaves of 0777.
  mode_t old = umask(0177);
  int bound = bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  umask(old);
  if (bound != 0 || listen(listenFd_, 64) != 0) {
    error = "cannot listen on " + socketPath + ": " + std::strerror(errno);
    return false;
  }
  if (stat(socketPath.c_str(), &st) == 0) {
    socketDev_ = st.st_dev;
    socketIno_ = st.st_ino;
  }
  socketPath_ = socketPath;
  return true;
}

void DesktopServer::run(int stopFd) {
  std::vector<pollfd> fds;
  for (;;) {
    for (LoopWatch& w : watches_) w.service();
    std::int64_t now = monotonicMs();
    int timeout = -1;
    auto soonest = [&timeout](std::int64_t leftMs) {
      int left = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(leftMs, 60000)));
      if (timeout < 0 || left < timeout) timeout = left;
    };
    for (LoopWatch& w : watches_) {
      int t = w.timeoutMs ? w.timeoutMs() : -1;
      if (t >= 0) soonest(t);
    }

    answerWaiters(now, timeout);
    answerInserters(now, timeout);
    restoreAfterLateFetch(now, timeout);

    fds.clear();
    fds.push_back({stopFd, POLLIN, 0});
    bool accepting = now >= acceptPausedUntilMs_ && clients_.size() < kMaxConnections;
    if (!accepting && now < acceptPausedUntilMs_) soonest(acceptPausedUntilMs_ - now);
    fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
    std::size_t firstWatch = fds.size();
    for (const LoopWatch& w : watches_) fds.push_back({w.fd, POLLIN, 0});
    std::size_t firstClient = fds.size();
    for (const ConnectionPtr& c : clients_) {
      short events = c->output.empty() ? 0 : POLLOUT;
      if (c->phase != Phase::Draining) events |= POLLIN;
      fds.push_back({c->fd, events, 0});
      if (!c->endsOnItsOwn()) soonest(c->lastProgressMs + c->idleLimitMs() - now);
    }

    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    for (std::size_t i = 0; i < watches_.size(); ++i) {
      if (fds[firstWatch + i].revents) watches_[i].service();
    }

    now = monotonicMs();
    // Connections accepted below are appended and not looked at this round.
    std::size_t served = clients_.size();
    for (std::size_t i = 0; i < served; ++i) {
      Connection& c = *clients_[i];
      short revents = fds[firstClient + i].revents;
      bool keep = true;
      if (revents & (POLLIN | POLLHUP | POLLERR)) keep = readFrom(c);
      if (keep && !c.output.empty() && (revents & (POLLOUT | POLLERR | POLLHUP))) keep = c.writeOut();
      if (keep && c.phase == Phase::Draining && c.output.empty()) keep = false;
      if (keep && !c.endsOnItsOwn() && now - c.lastProgressMs >= c.idleLimitMs()) keep = false;
      if (keep && c.phase == Phase::Focus && c.outputBytes > kMaxFocusBacklog) keep = false;
      if (!keep) closeConnection(c);
    }
    std::erase_if(clients_, [](const ConnectionPtr& c) { return c->fd < 0; });
    if (fds[1].fd >= 0 && (fds[1].revents & POLLIN)) acceptClients(now);
  }

  // Remove the socket only if it is still the one this daemon made.
  struct stat st{};
  if (!socketPath_.empty() && stat(socketPath_.c_str(), &st) == 0 && st.st_dev == socketDev_ &&
      st.st_ino == socketIno_) {
    unlink(socketPath_.c_str());
  }
}

void DesktopServer::acceptClients(std::int64_t now) {
  while (clients_.size() < kMaxConnections) {
    int fd = aboveStandardStreams(accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd < 0) {
      // Out of descriptors or memory: the pending connection stays in the
      // backlog and the listening socket stays readable, so polling it again
      // at once would spin. Pause instead; closing connections frees room.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        acceptPausedUntilMs_ = now + kAcceptPauseMs;
      }
      return;
    }
    serveConnection(fd);
  }
}

bool DesktopServer::serveConnection(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
    close(fd);
    return false;
  }
  auto c = std::make_unique<Connection>();
  c->id = nextConnectionId_++;
  c->fd = fd;
  c->pid = cred.pid;
  c->lastProgressMs = monotonicMs();
  clients_.push_back(std::move(c));
  return true;
}

void DesktopServer::closeConnection(Connection& c) {
  if (&c == focus_) {
    focus_ = nullptr;
    backends_.controls->dropFocus();
  }
  c.close();
}

bool DesktopServer::readFrom(Connection& c) {
  char buf[65536];
  // A fast writer is served in turns with everybody else, not to its end.
  for (int turn = 0; turn < 64; ++turn) {
    ssize_t n = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      // A client may half-close after its request; it still gets its answer.
      if (c.phase == Phase::Draining && !c.output.empty()) return true;
      return false;
    }
    c.lastProgressMs = monotonicMs();
    switch (c.phase) {
      case Phase::Request:
        c.input.append(buf, static_cast<std::size_t>(n));
        if (!takeRequest(c)) return false;
        break;
      case Phase::Data:
        if (!takeData(c, buf, static_cast<std::size_t>(n))) return false;
        break;
      case Phase::Focus:
        // The focused application sends nothing after registering: whatever
        // arrives means it misbehaves, and it loses the focus.
        return false;
      case Phase::Reading:
      case Phase::Waiting:
      case Phase::Inserting:
      case Phase::Draining:
        break;  // one request per connection; the rest is ignored
    }
  }
  return true;
}

}  // namespace desktop
