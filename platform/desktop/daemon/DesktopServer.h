#pragma once
// The desktop services daemon: one per user, holding what the desktop shares
// between programs.
//
// - The general pasteboard: an ordered list of items, each a list of
//   (type identifier, bytes), and a change count that every write raises.
// - Key events posted by any client, handed to the focused application (the
//   client that registered for focus most recently, while it stays connected).
// - Accessibility trust per program, keyed by the executable path of the
//   asking process (/proc/<pid>/exe of the connection's peer), and the prompt
//   requests made by programs that were not trusted.
//
// Single-threaded: one poll loop serves every connection, so the state needs
// no lock and every request sees the effects of the ones answered before it.
// Only peers running as the daemon's own user are served.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Wire.h"

namespace desktop {

class DesktopServer {
 public:
  DesktopServer() = default;
  DesktopServer(const DesktopServer&) = delete;
  DesktopServer& operator=(const DesktopServer&) = delete;
  ~DesktopServer();

  // Binds and listens on socketPath. The folder holding it must belong to
  // this user and be closed to everyone else. A stale socket left by a dead
  // daemon is replaced; a live one is an error. On failure, error says why.
  bool listenOn(const std::string& socketPath, std::string& error);

  // Serves until stopFd becomes readable, then removes the socket.
  void run(int stopFd);

 private:
  struct Connection {
    int fd = -1;
    pid_t pid = 0;
    std::string input;
  };

  void acceptClient();
  // Reads what is available; false when the connection is done with.
  bool serviceClient(Connection& client);
  // Answers one request. Returns true when the connection becomes the focus
  // channel and must stay open.
  bool handleRequest(Connection& client, std::string_view request);
  void deliverKeyEvent(std::uint16_t keyCode, bool down, std::uint64_t flags);
  void dropFocus();

  bool isTrusted(const std::string& program) const;
  std::int64_t raiseChangeCount() { return ++changeCount_; }

  std::string socketPath_;
  int listenFd_ = -1;
  dev_t socketDev_ = 0;
  ino_t socketIno_ = 0;
  std::vector<Connection> clients_;
  int focusFd_ = -1;

  std::vector<WireItem> pasteboard_;
  std::int64_t changeCount_ = 0;
  std::map<std::string, bool> trust_;
  std::vector<std::pair<std::string, std::int64_t>> prompts_;
  bool failEventCreation_ = false;
};

}  // namespace desktop
