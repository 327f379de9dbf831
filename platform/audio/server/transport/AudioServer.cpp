#include "AudioServer.h"

#include "../../wire/WireSocket.h"
#include "ClientConnection.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace audioserver {

namespace {

// A connection thread's stack: request handling is shallow (property calls,
// one JSON device, a driver call); the default 8 MB of address space per
// connection is what a flood of connections would multiply.
constexpr size_t kConnectionStackBytes = 512 * 1024;
// How long accepting pauses when the descriptor limit leaves no way to answer.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

void* serveConnection(void* arg) {
  std::unique_ptr<std::shared_ptr<ClientConnection>> connection(static_cast<std::shared_ptr<ClientConnection>*>(arg));
  (*connection)->serve();
  return nullptr;
}

bool setBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

}  // namespace

void AudioServer::run() {
  epollFd_ = audiowire::aboveStandardStreams(epoll_create1(EPOLL_CLOEXEC));
  spareFd_ = audiowire::aboveStandardStreams(open("/dev/null", O_RDONLY | O_CLOEXEC));
  setBlocking(listenFd_, false);
  epoll_event listenEvent{};
  listenEvent.events = EPOLLIN;
  listenEvent.data.fd = listenFd_;
  if (epollFd_ < 0 || epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &listenEvent) != 0) {
    std::fprintf(stderr, "audio-server: cannot watch the socket\n");
    std::_Exit(2);
  }
  bool listening = true;
  epoll_event events[64];
  for (;;) {
    const int timeoutMs = expireWaiting();
    if (!listening && Clock::now() >= acceptPausedUntil_ &&
        epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &listenEvent) == 0) {
      listening = true;
    }
    // While accepting pauses, wake in time to resume it (-1: nothing else is due).
    const int pauseMs = static_cast<int>(kAcceptPause.count());
    int n = epoll_wait(epollFd_, events, 64,
                       listening ? timeoutMs : (timeoutMs < 0 ? pauseMs : std::min(timeoutMs, pauseMs)));
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listenFd_) continue;
      auto it = waiting_.find(fd);
      if (it == waiting_.end()) continue;
      // A client that hung up without a word costs no thread.
      char first;
      const ssize_t peeked = recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
      if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EINTR)) {
        dropWaiting(fd);
        continue;
      }
      if (peeked < 0) continue;
      // The first packet has come: the connection's own thread takes it from here.
      const pid_t pid = it->second.pid;
      epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
      waiting_.erase(it);
      bool greeting = false;
      if (refusedOverLimit(fd, pid, greeting)) continue;
      startServing(fd, pid, greeting);
    }
    if (listening && std::any_of(events, events + std::max(n, 0), [&](const epoll_event& e) { return e.data.fd == listenFd_; })) {
      acceptAll();
      if (Clock::now() < acceptPausedUntil_) {
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
        listening = false;
      }
    }
  }
}

void AudioServer::acceptAll() {
  for (;;) {
    int fd = audiowire::aboveStandardStreams(accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // At the descriptor limit: a connection that never spoke gives way;
        // with none, the newcomer is told at once rather than left hanging.
        if (evictOldestWaiting()) continue;
        refuseOne();
        acceptPausedUntil_ = Clock::now() + kAcceptPause;
      }
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only processes of the server's own user are served.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      close(fd);
      continue;
    }
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.fd = fd;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &e) != 0) {
      close(fd);
      continue;
    }
    waiting_[fd] = {cred.pid, Clock::now()};
  }
}

bool AudioServer::evictOldestWaiting() {
  if (waiting_.empty()) return false;
  auto oldest = std::min_element(waiting_.begin(), waiting_.end(),
                                 [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
  dropWaiting(oldest->first);
  return true;
}

void AudioServer::refuseOne() {
  if (spareFd_ < 0) return;
  close(spareFd_);
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) close(fd);
  spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void AudioServer::dropWaiting(int fd) {
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  waiting_.erase(fd);
}

// Closes the connections that have been silent too long; returns how long
// epoll may wait before the next one is due (ms, -1: none waiting).
int AudioServer::expireWaiting() {
  const auto now = Clock::now();
  const auto limit = std::chrono::milliseconds(kFirstPacketTimeoutMs);
  auto next = Clock::time_point::max();
  std::vector<int> expired;
  for (const auto& [fd, w] : waiting_) {
    if (now - w.since >= limit) expired.push_back(fd);
    else next = std::min(next, w.since + limit);
  }
  for (int fd : expired) dropWaiting(fd);
  if (next == Clock::time_point::max()) return -1;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
}

// A Hello past a cap is answered with the refusal and closed here, on the
// poll thread, without a thread of its own; true when that happened. Other
// first packets (an event channel, garbage) are no greeting: their threads
// end with the packet.
bool AudioServer::refusedOverLimit(int fd, pid_t pid, bool& greeting) {
  uint32_t header[2];
  greeting = recv(fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof header) &&
             header[0] == static_cast<uint32_t>(audiowire::MessageType::Hello);
  if (!greeting) return false;
  std::string reason, line;
  {
    std::lock_guard<std::mutex> g(connectionsMutex_);
    const auto held = greetedByPID_.find(pid);
    if (held != greetedByPID_.end() && held->second >= kMaxConnectionsPerProcess) {
      reason = "this process holds " + std::to_string(kMaxConnectionsPerProcess) + " connections already";
      if (loggedPIDs_.insert(pid).second) {
        line = "audio-server: process " + std::to_string(pid) + " holds " +
               std::to_string(kMaxConnectionsPerProcess) + " connections; refusing more from it";
      }
    } else if (greeted_.size() >= kMaxConnections) {
      reason = "the server has " + std::to_string(kMaxConnections) + " client connections already";
      if (!loggedFull_) {
        loggedFull_ = true;
        line = "audio-server: " + std::to_string(kMaxConnections) +
               " client connections; refusing new ones until some end";
      }
    } else {
      return false;
    }
  }
  if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
  std::vector<uint8_t> packet;
  if (audiowire::recvPacket(fd, packet, nullptr, 0) == audiowire::RecvResult::Packet) {
    audiowire::MessageReader in(packet.data(), packet.size());
    audiowire::MessageWriter out(audiowire::MessageType::Reply, in.requestId());
    out.putI32(kAudioHardwareIllegalOperationError);
    out.putString(reason);
    audiowire::sendPacket(fd, out.bytes(), -1, 0);
  }
  close(fd);
  return true;
}

void AudioServer::startServing(int fd, pid_t pid, bool greeting) {
  setBlocking(fd, true);
  std::shared_ptr<ClientConnection> connection;
  {
    std::lock_guard<std::mutex> g(connectionsMutex_);
    connection = std::make_shared<ClientConnection>(*this, state_, fd, nextConnectionID_++, pid);
    connections_.push_back(connection);
    if (greeting) {
      greeted_.insert(connection.get());
      ++greetedByPID_[pid];
    }
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnectionStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::shared_ptr<ClientConnection>(connection);
  pthread_t thread;
  if (pthread_create(&thread, &attr, serveConnection, arg) != 0) {
    // No thread to be had: this client is dropped, the others go on.
    delete arg;
    removeConnection(connection.get());
  }
  pthread_attr_destroy(&attr);
}

void AudioServer::publish(const ChangeList& changes) {
  if (changes.empty()) return;
  std::vector<std::shared_ptr<ClientConnection>> targets;
  {
    std::lock_guard<std::mutex> g(connectionsMutex_);
    targets = connections_;
  }
  for (const auto& c : targets) c->notify(changes);
}

std::shared_ptr<ClientConnection> AudioServer::findConnection(uint32_t id, pid_t pid) {
  std::lock_guard<std::mutex> g(connectionsMutex_);
  for (const auto& c : connections_)
    if (c->id() == id && c->pid() == pid) return c;
  return nullptr;
}

void AudioServer::removeConnection(ClientConnection* connection) {
  std::lock_guard<std::mutex> g(connectionsMutex_);
  std::erase_if(connections_, [&](const auto& c) { return c.get() == connection; });
  if (greeted_.erase(connection) == 0) return;
  const pid_t pid = connection->pid();
  if (--greetedByPID_[pid] == 0) {
    greetedByPID_.erase(pid);
    loggedPIDs_.erase(pid);
  }
  if (greeted_.size() <= kMaxConnections / 2) loggedFull_ = false;
}

}  // namespace audioserver
