#include "HubReadiness.h"

#include "HubHttp.h"
#include "LoopbackListener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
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
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  EXPECT_TRUE(isHubPortOpen(listener.port()));
  listener.close();
  EXPECT_FALSE(isHubPortOpen(listener.port()));
}

// Only an HTTP answer counts as the hub answering: a listener that accepts
// and stays silent, or one that speaks another protocol, leaves the window
// with a message instead of a blank page.
TEST(HubReadiness, HttpProbeWantsAnHttpAnswer) {
  struct Case {
    const char* name;
    const char* reply;  // nullptr: accept, read, say nothing
    bool answers;
  };
  for (const Case& c : {Case{"silent", nullptr, false}, Case{"another protocol", "SSH-2.0-x\r\n\r\n", false},
                        Case{"HTTP", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true}}) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    std::string request;
    std::thread peer([&] {
      const int connection = ::accept(listener.fd(), nullptr, nullptr);
      char buffer[512];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      if (c.reply != nullptr) ::send(connection, c.reply, std::string(c.reply).size(), MSG_NOSIGNAL);
      // Held open until the probe gives up or has its answer.
      ::recv(connection, buffer, sizeof buffer, 0);
      ::close(connection);
    });
    EXPECT_EQ(hubAnswersHttp(listener.port(), 500ms), c.answers) << c.name;
    peer.join();
    EXPECT_TRUE(request.starts_with("HEAD / HTTP/1.1\r\n")) << c.name << ": " << request;
  }
  EXPECT_FALSE(hubAnswersHttp(1, 500ms)) << "a closed port";
}
