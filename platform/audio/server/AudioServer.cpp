/*
 * Accepts local socket connections, keeps those whose peer runs under the server's own user id,
 * and serves each on a detached thread. The connection list and the id counter are shared under
 * connectionsMutex_: the accept loop adds, while removal, lookup and change delivery may come from
 * other threads.
 */
#include "AudioServer.h"

#include "ClientConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace audioserver {

void AudioServer::run() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // At the descriptor limit accept4 fails at once, so the 10 ms pause keeps the loop from
      // spinning.
      if (errno == EMFILE || errno == ENFILE) usleep(10000);
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only processes of the server's own user are served.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      close(fd);
      continue;
    }
    std::shared_ptr<ClientConnection> connection;
    {
      std::lock_guard<std::mutex> g(connectionsMutex_);
      connection = std::make_shared<ClientConnection>(*this, state_, fd, nextConnectionID_++, cred.pid);
      connections_.push_back(connection);
    }
    // The lambda's own reference keeps the connection alive until serve() returns, even after
    // removeConnection() drops the list's.
    std::thread([connection] { connection->serve(); }).detach();
  }
}

void AudioServer::publish(const ChangeList& changes) {
  if (changes.empty()) return;
  std::vector<std::shared_ptr<ClientConnection>> targets;
  {
    std::lock_guard<std::mutex> g(connectionsMutex_);
    // Copying the pointers lets notify() run without the lock, and keeps a connection alive if it
    // is removed meanwhile.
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
}

}  // namespace audioserver
