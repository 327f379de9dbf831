// Connecting to a server whose backlog is full: a busy server (or one at its
// descriptor limit) is waited for until the time is up, and a connection
// that was never made is never handed out as one.
#include "../../platform/audio/wire/WireSocket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Folder {
  std::string path;
  Folder() {
    char name[] = "/tmp/wire-socket-test-XXXXXX";
    path = mkdtemp(name);
  }
  ~Folder() {
    unlink((path + "/sock").c_str());
    rmdir(path.c_str());
  }
};

// Connections nobody accepts until the listener's backlog takes no more.
std::vector<int> fillBacklog(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  std::vector<int> held;
  for (int i = 0; i < 1000; ++i) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      close(fd);
      break;
    }
    held.push_back(fd);
  }
  return held;
}

TEST(WireSocket, AFullBacklogIsWaitedForAndNeverTakenForAConnection) {
  Folder folder;
  const std::string path = folder.path + "/sock";
  std::string error;
  const int listener = audiowire::listenAt(path, &error);
  ASSERT_GE(listener, 0) << error;
  std::vector<int> held = fillBacklog(path);
  ASSERT_FALSE(held.empty());

  // Nobody makes room: the time runs out, and it says so.
  errno = 0;
  const int none = audiowire::connectTo(path, 200);
  EXPECT_LT(none, 0);
  EXPECT_EQ(errno, ETIMEDOUT);
  if (none >= 0) close(none);

  // The server takes one pending connection a little later: the client gets
  // in, and its connection carries a packet to the server.
  std::thread server([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int first = accept(listener, nullptr, nullptr);
    if (first >= 0) close(first);
  });
  const int fd = audiowire::connectTo(path, 5000);
  server.join();
  ASSERT_GE(fd, 0) << std::strerror(errno);
  char byte = 1;
  EXPECT_EQ(send(fd, &byte, 1, MSG_NOSIGNAL), 1) << std::strerror(errno);
  close(fd);
  for (int h : held) close(h);
  close(listener);
}

}  // namespace
