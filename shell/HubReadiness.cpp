/*
 * Tests whether a loopback port accepts a TCP connection, and repeats a caller's probe with pauses
 * until it succeeds or the attempts run out.
 */
#include "HubReadiness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

bool isHubPortOpen(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  ::close(fd);
  return result == 0;
}

bool waitForHub(const std::function<bool()>& probe, const ReadinessPolicy& policy,
                const std::function<void(std::chrono::milliseconds)>& sleep) {
  // With the default policy a hub that stays silent costs 60 pauses of 200 ms, 12 s plus the
  // probes' own time.
  for (int attempt = 0; attempt < policy.maxProbes; ++attempt) {
    if (probe()) return true;
    if (sleep) {
      sleep(policy.pause);
    } else {
      std::this_thread::sleep_for(policy.pause);
    }
  }
  return false;
}
