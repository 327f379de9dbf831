// Connecting to a server whose backlog is full: a busy server (or one at its
// descriptor limit) is waited for until the time is up, and a connection
// that was never made is never handed out as one. A receive that spins
// before it sleeps gets what a sleeping one would, whenever the packet comes.
#include "wire/WireSocket.h"
#include "wire/SpinWait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

TEST(WireSocket, ASpinningReceiveGetsWhatASleepingOneWould) {
  // The packet is there before the wait, comes within the spin, comes once
  // the spin has given up, or the peer goes instead; a descriptor comes along.
  struct Case {
    const char* what;
    int delayMicroseconds;
    bool close;
  };
  const Case cases[] = {{"there already", -1, false},
                        {"within the spin", 20, false},
                        {"after the spin", 20000, false},
                        {"the peer closes", 20, true}};
  // Three rounds over one spin, so that the cases meet it after hits and
  // after misses.
  audiowire::SpinWait spin(50);
  for (int round = 0; round < 3; ++round)
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
      const std::vector<uint8_t> sent = {1, 2, 3, 4, 5};
      const int passed = open("/dev/null", O_RDONLY | O_CLOEXEC);
      auto send = [&] {
        if (c.close)
          close(fds[1]);
        else
          EXPECT_TRUE(audiowire::sendPacket(fds[1], sent, passed));
      };
      std::thread peer;
      if (c.delayMicroseconds < 0)
        send();
      else
        peer = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::microseconds(c.delayMicroseconds));
          send();
        });
      std::vector<uint8_t> got;
      int fd = -1;
      const audiowire::RecvResult r = audiowire::recvPacketSpinning(fds[0], got, &fd, spin);
      if (peer.joinable()) peer.join();
      if (c.close) {
        EXPECT_EQ(r, audiowire::RecvResult::Closed);
        EXPECT_EQ(fd, -1);
      } else {
        EXPECT_EQ(r, audiowire::RecvResult::Packet);
        EXPECT_EQ(got, sent);
        struct stat a, b;
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fstat(fd, &a), 0);
        ASSERT_EQ(fstat(passed, &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
        close(fd);
        close(fds[1]);
      }
      close(passed);
      close(fds[0]);
    }
}

}  // namespace
