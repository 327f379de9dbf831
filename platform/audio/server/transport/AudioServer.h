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
//
// Greeted connections (a Hello, each with its thread) are capped per client
// process and in all, far above what real clients hold (the client library
// keeps one per process): past a cap the Hello is answered with
// kAudioHardwareIllegalOperationError and the reason, the connection is
// closed, and the server logs one line for the episode.
#include "state/ServerState.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace audioserver {

class ClientConnection;

class AudioServer {
 public:
  static constexpr int kFirstPacketTimeoutMs = 5000;
  static constexpr size_t kMaxConnectionsPerProcess = 64;
  static constexpr size_t kMaxConnections = 512;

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
  bool refusedOverLimit(int fd, pid_t pid, bool& greeting);
  void startServing(int fd, pid_t pid, bool greeting);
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
  // Guarded by connectionsMutex_: the greeted connections, by process; the
  // processes whose refusal was logged (until they hold none), and whether
  // the server's being full was (until half the cap is free again).
  std::set<const ClientConnection*> greeted_;
  std::map<pid_t, size_t> greetedByPID_;
  std::set<pid_t> loggedPIDs_;
  bool loggedFull_ = false;
};

}  // namespace audioserver
