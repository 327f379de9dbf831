#pragma once
// The listening socket and the set of live connections.
#include "ServerState.h"

#include <memory>
#include <mutex>
#include <vector>

namespace audioserver {

class ClientConnection;

class AudioServer {
 public:
  AudioServer(ServerState& state, int listenFd) : state_(state), listenFd_(listenFd) {}
  // Accepts connections for ever, one thread each.
  [[noreturn]] void run();
  // Hands property changes to every subscribed connection. Call without
  // ServerState::mutex held.
  void publish(const ChangeList& changes);
  // The request connection with this id from this PID, for an event channel.
  std::shared_ptr<ClientConnection> findConnection(uint32_t id, pid_t pid);
  void removeConnection(ClientConnection* connection);

 private:
  ServerState& state_;
  int listenFd_;
  std::mutex connectionsMutex_;
  std::vector<std::shared_ptr<ClientConnection>> connections_;
  uint32_t nextConnectionID_ = 1;
};

}  // namespace audioserver
