#pragma once
// The listening socket, the connections that have not yet spoken, and the
// set of live connections.
//
// Costs are bounded before a client has said anything: a new connection
// waits in one poll thread (epoll, the thread that runs run()) as a
// descriptor and a few bytes until its first packet arrives; only then does
// it get a thread of its own (ClientConnection::serve, a small stack). A
// connection that sends nothing within kFirstPacketTimeoutMs is closed. At
// the descriptor limit the longest-waiting silent connection makes room for
// the new one; when there is none, the new connection is refused at once
// (it sees its socket closed) and accepting pauses briefly instead of
// spinning.
#include "ServerState.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace audioserver {

class ClientConnection;

class AudioServer {
 public:
  static constexpr int kFirstPacketTimeoutMs = 5000;

  AudioServer(ServerState& state, int listenFd) : state_(state), listenFd_(listenFd) {}
  // Accepts and watches new connections for ever.
  [[noreturn]] void run();
  // Hands property changes to every subscribed connection. Call without
  // ServerState::mutex held.
  void publish(const ChangeList& changes);
  // The request connection with this id from this PID, for an event channel.
  std::shared_ptr<ClientConnection> findConnection(uint32_t id, pid_t pid);
  void removeConnection(ClientConnection* connection);

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    pid_t pid;
    Clock::time_point since;
  };

  // Poll thread only.
  void acceptAll();
  bool evictOldestWaiting();
  void refuseOne();
  void dropWaiting(int fd);
  void startServing(int fd, pid_t pid);
  int expireWaiting();

  ServerState& state_;
  int listenFd_;
  int epollFd_ = -1;
  int spareFd_ = -1;  // given up at the descriptor limit to refuse a connection cleanly
  Clock::time_point acceptPausedUntil_{};
  std::map<int, Waiting> waiting_;  // poll thread only

  std::mutex connectionsMutex_;
  std::vector<std::shared_ptr<ClientConnection>> connections_;
  uint32_t nextConnectionID_ = 1;
};

}  // namespace audioserver
