#include "DesktopServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "DesktopProtocol.h"

namespace desktop {
namespace {

// How long the daemon waits on a slow client before dropping it, so one stuck
// reader cannot stall everybody else.
constexpr int kServeTimeoutMs = 1000;

std::int64_t clockNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Resolves a client's program through /proc. The result is empty when the link cannot be read, for
// instance because the process has already ended.
std::string executableOf(pid_t pid) {
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  // readlink does not terminate the buffer, so the length has to come from its return value.
  return std::string(buf, static_cast<std::size_t>(n));
}

// "/run/a/s" gives "/run/a", "/s" gives "/", and a bare "s" gives "." for the current folder.
std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

DesktopServer::~DesktopServer() {
  for (Connection& c : clients_) close(c.fd);
  if (focusFd_ >= 0) close(focusFd_);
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

  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  mode_t old = umask(077);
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
    fds.clear();
    fds.push_back({stopFd, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    if (focusFd_ >= 0) fds.push_back({focusFd_, POLLIN, 0});
    std::size_t firstClient = fds.size();
    for (const Connection& c : clients_) fds.push_back({c.fd, POLLIN, 0});

    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    // The focused application sends nothing after registering: readability
    // means it closed (or misbehaves), and either way it loses the focus.
    if (focusFd_ >= 0 && fds[2].revents) dropFocus();
    // Serve before accepting, so indices into clients_ stay valid.
    std::vector<Connection> kept;
    kept.reserve(clients_.size());
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      if (fds[firstClient + i].revents == 0 || serviceClient(clients_[i])) {
        kept.push_back(std::move(clients_[i]));
      }
    }
    clients_ = std::move(kept);
    if (fds[1].revents & POLLIN) acceptClient();
  }

  // Remove the socket only if it is still the one this daemon made.
  struct stat st{};
  if (!socketPath_.empty() && stat(socketPath_.c_str(), &st) == 0 && st.st_dev == socketDev_ &&
      st.st_ino == socketIno_) {
    unlink(socketPath_.c_str());
  }
}

void DesktopServer::acceptClient() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      close(fd);
      continue;
    }
    clients_.push_back(Connection{fd, cred.pid, {}});
  }
}

bool DesktopServer::serviceClient(Connection& client) {
  char buf[65536];
  bool ended = false;
  for (;;) {
    ssize_t n = recv(client.fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) {
      client.input.append(buf, static_cast<std::size_t>(n));
      if (client.input.size() > kMaxFrameBytes + 4) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A client may half-close after its request; it still gets the answer.
    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    if (client.input.size() >= 4) {
      const auto* h = reinterpret_cast<const unsigned char*>(client.input.data());
      std::uint32_t size = h[0] | (h[1] << 8) | (h[2] << 16) | (std::uint32_t(h[3]) << 24);
      if (size > kMaxFrameBytes) break;
      if (client.input.size() >= 4 + std::size_t(size)) {
        if (handleRequest(client, std::string_view(client.input).substr(4, size))) {
          if (focusFd_ >= 0) close(focusFd_);
          focusFd_ = client.fd;
          return false;  // the descriptor now belongs to focusFd_
        }
        break;  // one request per connection
      }
    }
    if (!ended) return true;  // wait for the rest of the frame
    break;
  }
  close(client.fd);
  return false;
}

bool DesktopServer::isTrusted(const std::string& program) const {
  auto it = trust_.find(program);
  return it != trust_.end() && it->second;
}

bool DesktopServer::handleRequest(Connection& client, std::string_view request) {
  WireReader in(request);
  std::uint8_t op = in.u8();
  WireWriter out(kStatusOk);
  WireWriter bad(kStatusBadRequest);
  WireWriter refused(kStatusRefused);
  bool becomesFocus = false;
  const WireWriter* reply = &out;

  switch (op) {
    case kPing:
      break;
    case kAxIsTrusted: {
      bool prompt = in.u8() != 0;
      if (!in.ok()) {
        reply = &bad;
        break;
      }
      std::string program = executableOf(client.pid);
      bool trusted = !program.empty() && isTrusted(program);
      if (prompt && !trusted) prompts_.emplace_back(program, clockNs(CLOCK_REALTIME));
      out.u8(trusted ? 1 : 0);
      break;
    }
    case kPbChangeCount:
      out.i64(changeCount_);
      break;
    case kPbItems:
      out.i64(changeCount_);
      out.items(pasteboard_);
      break;
    case kPbClear:
      pasteboard_.clear();
      out.i64(raiseChangeCount());
      break;
    case kPbWriteItems: {
      std::vector<WireItem> items;
      if (!in.items(items)) {
        reply = &bad;
        break;
      }
      for (WireItem& item : items) pasteboard_.push_back(std::move(item));
      out.i64(raiseChangeCount());
      break;
    }
    case kPbSetData: {
      std::string type = in.str();
      std::string data = in.str();
      if (!in.ok()) {
        reply = &bad;
        break;
      }
      if (pasteboard_.empty()) pasteboard_.emplace_back();
      WireItem& first = pasteboard_.front();
      bool replaced = false;
      for (auto& [t, d] : first) {
        if (t == type) {
          d = std::move(data);
          replaced = true;
          break;
        }
      }
      if (!replaced) first.emplace_back(std::move(type), std::move(data));
      out.i64(raiseChangeCount());
      break;
    }
    case kEvSourceCreate: {
      in.u32();
      if (!in.ok()) reply = &bad;
      else if (failEventCreation_) reply = &refused;
      break;
    }
    case kEvPost: {
      in.u32();  // the tap: every tap ends at the focused application here
      std::uint16_t key = in.u16();
      bool down = in.u8() != 0;
      std::uint64_t flags = in.u64();
      if (!in.ok()) {
        reply = &bad;
        break;
      }
      deliverKeyEvent(key, down, flags);
      break;
    }
    case kFocusRegister:
      in.str();
      if (!in.ok()) reply = &bad;
      else becomesFocus = true;
      break;
    case kTrustSet: {
      std::string path = in.str();
      bool granted = in.u8() != 0;
      if (!in.ok() || path.empty()) {
        reply = &bad;
        break;
      }
      trust_[path] = granted;
      break;
    }
    case kTrustList:
      out.u32(static_cast<std::uint32_t>(trust_.size()));
      for (const auto& [path, granted] : trust_) {
        out.str(path);
        out.u8(granted ? 1 : 0);
      }
      break;
    case kPrompts:
      out.u32(static_cast<std::uint32_t>(prompts_.size()));
      for (const auto& [path, when] : prompts_) {
        out.str(path);
        out.i64(when);
      }
      break;
    case kSetEventFailure:
      failEventCreation_ = in.u8() != 0;
      if (!in.ok()) reply = &bad;
      break;
    default:
      reply = &bad;
      break;
  }
  if (!sendFrame(client.fd, reply->payload(), kServeTimeoutMs)) return false;
  return becomesFocus && reply == &out;
}

void DesktopServer::deliverKeyEvent(std::uint16_t keyCode, bool down, std::uint64_t flags) {
  if (focusFd_ < 0) return;  // nobody has the focus: the event goes nowhere
  WireWriter push(kPushKeyEvent);
  push.u64(static_cast<std::uint64_t>(clockNs(CLOCK_MONOTONIC)));
  push.u16(keyCode);
  push.u8(down ? 1 : 0);
  push.u64(flags);
  if (!sendFrame(focusFd_, push.payload(), kServeTimeoutMs)) dropFocus();
}

void DesktopServer::dropFocus() {
  if (focusFd_ >= 0) close(focusFd_);
  focusFd_ = -1;
}

}  // namespace desktop
