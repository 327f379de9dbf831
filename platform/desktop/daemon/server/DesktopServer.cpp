#include "DesktopServer.h"
#include "Wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>

#include "DesktopProtocol.h"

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

std::int64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string executableOf(pid_t pid) {
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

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
    std::int64_t now = nowMs();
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
      if (!endsOnItsOwn(*c)) soonest(c->lastProgressMs + idleLimitMs(*c) - now);
    }

    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    for (std::size_t i = 0; i < watches_.size(); ++i) {
      if (fds[firstWatch + i].revents) watches_[i].service();
    }

    now = nowMs();
    // Connections accepted below are appended and not looked at this round.
    std::size_t served = clients_.size();
    for (std::size_t i = 0; i < served; ++i) {
      Connection& c = *clients_[i];
      short revents = fds[firstClient + i].revents;
      bool keep = true;
      if (revents & (POLLIN | POLLHUP | POLLERR)) keep = readFrom(c);
      if (keep && !c.output.empty() && (revents & (POLLOUT | POLLERR | POLLHUP))) keep = writeTo(c);
      if (keep && c.phase == Phase::Draining && c.output.empty()) keep = false;
      if (keep && !endsOnItsOwn(c) && now - c.lastProgressMs >= idleLimitMs(c)) keep = false;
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

bool DesktopServer::endsOnItsOwn(const Connection& c) {
  // The focus channel lasts as long as its peer; a read and a wait for a
  // fetch are bounded by the pasteboard and by answerWaiters.
  return c.phase == Phase::Focus || c.phase == Phase::Reading || c.phase == Phase::Waiting;
}

int DesktopServer::idleLimitMs(const Connection& c) {
  return c.phase == Phase::Request ? kIdleTimeoutMs : kTransferTimeoutMs;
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
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->id = nextConnectionId_++;
    c->fd = fd;
    c->pid = cred.pid;
    c->lastProgressMs = now;
    clients_.push_back(std::move(c));
  }
}

void DesktopServer::closeConnection(Connection& c) {
  if (&c == focus_) {
    focus_ = nullptr;
    backends_.controls->dropFocus();
  }
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
  c.output.clear();
  c.incoming.clear();
  c.input.clear();
  c.input.shrink_to_fit();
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
    c.lastProgressMs = nowMs();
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
      case Phase::Draining:
        break;  // one request per connection; the rest is ignored
    }
  }
  return true;
}

bool DesktopServer::takeRequest(Connection& c) {
  if (c.input.size() < 4) return true;
  const auto* h = reinterpret_cast<const unsigned char*>(c.input.data());
  std::uint32_t size = h[0] | (h[1] << 8) | (h[2] << 16) | (std::uint32_t(h[3]) << 24);
  if (size > kMaxRequestFrameBytes) return false;
  if (c.input.size() < 4 + std::size_t(size)) return true;
  std::string rest = c.input.substr(4 + std::size_t(size));
  Request request;
  bool decoded = decodeRequest(std::string_view(c.input).substr(4, size), request);
  c.input.clear();
  c.input.shrink_to_fit();
  if (!decoded) {
    reply(c, WireWriter(kStatusBadRequest));
    c.phase = Phase::Draining;
    return true;
  }
  answer(c, request);
  if (c.phase == Phase::Data && !rest.empty()) return takeData(c, rest.data(), rest.size());
  return true;
}

void DesktopServer::reply(Connection& c, const WireWriter& out) { queue(c, out.payload()); }

void DesktopServer::queue(Connection& c, std::string payload, bool frame) {
  if (frame) {
    std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    char head[4] = {char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char((n >> 24) & 0xff)};
    payload.insert(0, head, 4);
  }
  queueShared(c, std::make_shared<const std::string>(std::move(payload)));
}

void DesktopServer::queueShared(Connection& c, SharedBytes bytes) {
  if (bytes->empty()) return;
  c.outputBytes += bytes->size();
  c.output.push_back(OutChunk{std::move(bytes), 0});
}

bool DesktopServer::writeTo(Connection& c) {
  while (!c.output.empty()) {
    iovec iov[64];
    int count = 0;
    for (auto it = c.output.begin(); it != c.output.end() && count < 64; ++it, ++count) {
      iov[count].iov_base = const_cast<char*>(it->bytes->data() + it->offset);
      iov[count].iov_len = it->bytes->size() - it->offset;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    c.lastProgressMs = nowMs();
    auto sent = static_cast<std::size_t>(n);
    c.outputBytes -= sent;
    while (sent > 0) {
      OutChunk& front = c.output.front();
      std::size_t left = front.bytes->size() - front.offset;
      if (sent < left) {
        front.offset += sent;
        break;
      }
      sent -= left;
      c.output.pop_front();
    }
  }
  return true;
}

void DesktopServer::startNextType(Connection& c) {
  // Skip to the next type that still expects bytes; empty data completes at once.
  while (c.itemIndex < c.request.layout.size()) {
    const ItemLayout& item = c.request.layout[c.itemIndex];
    if (c.typeIndex >= item.size()) {
      ++c.itemIndex;
      c.typeIndex = 0;
      continue;
    }
    if (c.current.size() < item[c.typeIndex].second) return;
    c.incoming[c.itemIndex].push_back(
        PasteboardEntry{item[c.typeIndex].first, std::make_shared<const std::string>(std::move(c.current))});
    c.current = std::string();
    ++c.typeIndex;
  }
}

bool DesktopServer::takeData(Connection& c, const char* data, std::size_t size) {
  while (size > 0 && c.itemIndex < c.request.layout.size()) {
    std::uint64_t want = c.request.layout[c.itemIndex][c.typeIndex].second - c.current.size();
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(want, size));
    c.current.append(data, take);
    data += take;
    size -= take;
    startNextType(c);
  }
  if (c.itemIndex >= c.request.layout.size()) finishWrite(c);
  return true;
}

void DesktopServer::finishWrite(Connection& c) {
  c.phase = Phase::Draining;
  PasteboardStore& pasteboard = *backends_.pasteboard;
  if (c.request.op == kPbRestoreAfterFetch) {
    // The watch may have ended while the data came.
    std::int64_t lastFetchEndMs = 0;
    if (c.request.watch != watch_ || backends_.delivery->fetchState(lastFetchEndMs) == FetchState::replaced) {
      reply(c, WireWriter(kStatusRefused));
      return;
    }
    lateRestore_ = LateRestore{watch_, nowMs() + std::min(c.request.number, kMaxRestoreHoldMs), std::move(c.incoming)};
    c.incoming.clear();
    reply(c, WireWriter(kStatusOk));
    return;
  }
  // Checked again: another write may have been stored while this one's data
  // came. A replace drops what is stored.
  bool replacing = c.request.op == kPbReplaceItems;
  if ((replacing ? 0 : pasteboard.storedBytes()) + c.request.accountedBytes > options_.pasteboardLimit) {
    reply(c, WireWriter(kStatusTooLarge));
    return;
  }
  // A conditional replace looks at the count as the data is in, not when
  // its request came: a copy made in between wins.
  if (replacing && c.request.changeCount >= 0 && pasteboard.changeCount() != c.request.changeCount) {
    c.incoming.clear();
    reply(c, WireWriter(kStatusStale));
    return;
  }
  std::int64_t count;
  if (c.request.op == kPbSetData) {
    count = pasteboard.setOnFirst(std::move(c.incoming.front().front()));
  } else if (replacing) {
    count = pasteboard.replace(std::move(c.incoming));
  } else {
    count = pasteboard.append(std::move(c.incoming));
  }
  c.incoming.clear();
  if (count < 0) {
    reply(c, WireWriter(kStatusRefused));
    return;
  }
  WireWriter out(kStatusOk);
  out.i64(count);
  reply(c, out);
}

void DesktopServer::answer(Connection& c, const Request& request) {
  PasteboardStore& pasteboard = *backends_.pasteboard;
  WireWriter out(kStatusOk);
  c.phase = Phase::Draining;
  auto refuse = [&](Status status) { reply(c, WireWriter(status)); };

  switch (request.op) {
    case kPing:
      break;
    case kAxIsTrusted: {
      std::string program = executableOf(c.pid);
      bool trusted = backends_.trust->isTrusted(program);
      if (request.flag && !trusted && backends_.controls) backends_.controls->promptAsked(program);
      out.u8(trusted ? 1 : 0);
      break;
    }
    case kPbChangeCount:
      out.i64(pasteboard.changeCount());
      break;
    case kPbItems: {
      c.phase = Phase::Reading;
      std::uint64_t id = c.id;
      pasteboard.readLater([this, id](bool ok, std::vector<PasteboardItem> items, std::int64_t count) {
        sendItems(id, ok, std::move(items), count);
      });
      return;
    }
    case kPbClear: {
      std::int64_t count = pasteboard.clear();
      if (count < 0) return refuse(kStatusRefused);
      out.i64(count);
      break;
    }
    case kPbRestoreAfterFetch: {
      std::int64_t lastFetchEndMs = 0;
      if (!backends_.delivery || request.watch != watch_ ||
          backends_.delivery->fetchState(lastFetchEndMs) == FetchState::replaced) {
        return refuse(kStatusRefused);
      }
      if (request.accountedBytes > options_.pasteboardLimit) return refuse(kStatusTooLarge);
      [[fallthrough]];
    }
    case kPbWriteItems:
    case kPbSetData:
    case kPbReplaceItems:
      // Putting contents back after a late fetch is a write too.
      if (!pasteboard.acceptsWrites()) return refuse(kStatusRefused);
      if (request.accountedBytes > options_.pasteboardLimit ||
          ((request.op == kPbWriteItems || request.op == kPbSetData) &&
           pasteboard.storedBytes() + request.accountedBytes > options_.pasteboardLimit)) {
        return refuse(kStatusTooLarge);
      }
      c.request = request;
      c.incoming.assign(request.layout.size(), PasteboardItem{});
      c.itemIndex = 0;
      c.typeIndex = 0;
      c.current.clear();
      c.phase = Phase::Data;
      reply(c, out);
      startNextType(c);
      if (c.itemIndex >= c.request.layout.size()) finishWrite(c);
      return;
    case kPbWatchFetch:
      if (!backends_.delivery) return refuse(kStatusUnsupported);
      if (!backends_.delivery->watchFetches(request.changeCount)) return refuse(kStatusRefused);
      out.u64(++watch_);
      watchedChangeCount_ = request.changeCount;
      break;
    case kPbAwaitFetch:
      // Answered by answerWaiters, at the latest at the deadline.
      c.phase = Phase::Waiting;
      c.awaitedWatch = request.watch;
      c.awaitDeadlineMs = nowMs() + std::min(request.number, kMaxAwaitFetchMs);
      return;
    case kEvSourceCreate:
      if (!backends_.keys->available()) return refuse(kStatusRefused);
      break;
    case kEvPost:
      // The tap: every tap ends at the same place here.
      backends_.keys->post(request.keyCode, request.flag, request.flags);
      break;
    case kFocusRegister:
      if (!backends_.controls || !backends_.controls->canTakeFocus()) return refuse(kStatusRefused);
      if (focus_) closeConnection(*focus_);
      focus_ = &c;
      c.phase = Phase::Focus;
      backends_.controls->takeFocus([this](std::string payload) {
        if (focus_) queue(*focus_, std::move(payload));
      });
      break;
    default:
      if (!backends_.controls || !backends_.controls->answer(request, out)) return refuse(kStatusRefused);
      break;
  }
  reply(c, out);
}

void DesktopServer::sendItems(std::uint64_t id, bool ok, std::vector<PasteboardItem> items, std::int64_t count) {
  auto it = std::find_if(clients_.begin(), clients_.end(), [id](const ConnectionPtr& c) { return c->id == id; });
  if (it == clients_.end() || (*it)->fd < 0 || (*it)->phase != Phase::Reading) return;
  Connection& c = **it;
  c.phase = Phase::Draining;
  c.lastProgressMs = nowMs();
  if (!ok) {
    reply(c, WireWriter(kStatusRefused));
    return;
  }
  std::vector<ItemLayout> layout(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (const PasteboardEntry& e : items[i]) layout[i].emplace_back(e.type, e.data->size());
  }
  if (backends_.delivery) backends_.delivery->clientRead(focus_ && c.pid == focus_->pid, count);
  WireWriter out(kStatusOk);
  out.i64(count);
  out.layout(layout);
  reply(c, out);
  for (const PasteboardItem& item : items) {
    for (const PasteboardEntry& e : item) queueShared(c, e.data);
  }
}

void DesktopServer::answerWaiters(std::int64_t now, int& timeoutMs) {
  auto soonest = [&timeoutMs](std::int64_t leftMs) {
    int left = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(leftMs, 60000)));
    if (timeoutMs < 0 || left < timeoutMs) timeoutMs = left;
  };
  std::int64_t lastFetchEndMs = 0;
  FetchState state = FetchState::none;
  if (backends_.delivery) state = backends_.delivery->fetchState(lastFetchEndMs);
  for (const ConnectionPtr& c : clients_) {
    if (c->phase != Phase::Waiting) continue;
    bool current = backends_.delivery && c->awaitedWatch == watch_;
    int taken = -1;  // not known yet
    if (!current || state == FetchState::replaced) {
      taken = 0;
    } else if (state == FetchState::fetched && now - lastFetchEndMs >= kFetchSettleMs) {
      taken = 1;
    } else if (now >= c->awaitDeadlineMs) {
      taken = 0;
    }
    if (taken < 0) {
      soonest(c->awaitDeadlineMs - now);
      if (state == FetchState::fetched) soonest(lastFetchEndMs + kFetchSettleMs - now);
      continue;
    }
    WireWriter out(kStatusOk);
    out.u8(static_cast<std::uint8_t>(taken));
    c->phase = Phase::Draining;
    c->lastProgressMs = now;
    reply(*c, out);
  }
}

void DesktopServer::restoreAfterLateFetch(std::int64_t now, int& timeoutMs) {
  if (!lateRestore_) return;
  auto soonest = [&timeoutMs](std::int64_t leftMs) {
    int left = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(leftMs, 60000)));
    if (timeoutMs < 0 || left < timeoutMs) timeoutMs = left;
  };
  std::int64_t lastFetchEndMs = 0;
  FetchState state = FetchState::none;
  // A newer watch is a newer paste, with its own contents to put back.
  if (lateRestore_->watch == watch_) state = backends_.delivery->fetchState(lastFetchEndMs);
  else state = FetchState::replaced;
  if (state == FetchState::fetched) {
    std::int64_t restoreAtMs = lastFetchEndMs + kFetchSettleMs + kLateRestorePauseMs;
    if (now < restoreAtMs) return soonest(restoreAtMs - now);
    // Only over the watched contents: a copy made since wins.
    PasteboardStore& pasteboard = *backends_.pasteboard;
    if (pasteboard.changeCount() == watchedChangeCount_) {
      pasteboard.replace(std::move(lateRestore_->items));
    }
    lateRestore_.reset();
    return;
  }
  // Nothing fetched within the time: the text stays. A fetch under way
  // then is let finish, bounded by the backend's own transfer limits.
  if (state == FetchState::replaced || (state == FetchState::none && now >= lateRestore_->deadlineMs)) {
    lateRestore_.reset();
    return;
  }
  if (state == FetchState::none) soonest(lateRestore_->deadlineMs - now);
}

}  // namespace desktop
