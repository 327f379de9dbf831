#include "HubReadiness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using namespace std::chrono_literals;

TEST(HubReadiness, StopsAtTheFirstAnsweringProbe) {
  int probes = 0;
  std::vector<std::chrono::milliseconds> pauses;
  const bool answered = waitForHub([&] { return ++probes == 3; }, {},
                                   [&](std::chrono::milliseconds pause) { pauses.push_back(pause); });
  EXPECT_TRUE(answered);
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{200ms, 200ms}));
}

TEST(HubReadiness, GivesUpAfterSixtyProbesAndSixtyPauses) {
  int probes = 0;
  int pauses = 0;
  EXPECT_FALSE(waitForHub([&] { return ++probes, false; }, {}, [&](std::chrono::milliseconds) { ++pauses; }));
  EXPECT_EQ(probes, 60);
  EXPECT_EQ(pauses, 60);
}

TEST(HubReadiness, PortProbeSeesAListeningSocket) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);

  EXPECT_TRUE(isHubPortOpen(port));
  ::close(listener);
  EXPECT_FALSE(isHubPortOpen(port));
}
