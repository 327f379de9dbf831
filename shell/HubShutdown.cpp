#include "HubShutdown.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// True once `response` holds a complete HTTP response head and the body its
// Content-Length announces (no Content-Length: the head alone).
bool responseComplete(const std::string& response) {
  const auto headEnd = response.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  std::size_t bodyLength = 0;
  for (std::size_t line = response.find("\r\n") + 2; line < headEnd;) {
    const auto lineEnd = response.find("\r\n", line);
    const std::string header = response.substr(line, lineEnd - line);
    const auto colon = header.find(':');
    if (colon != std::string::npos) {
      std::string name = header.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "content-length") bodyLength = std::strtoul(header.c_str() + colon + 1, nullptr, 10);
    }
    line = lineEnd + 2;
  }
  return response.size() >= headEnd + 4 + bodyLength;
}

// What the worker and the waiting main thread share. The worker may finish
// after the main thread has stopped waiting; the shared ownership keeps this
// alive for it, and its signal then reaches nobody.
struct Completion {
  std::mutex mutex;
  std::condition_variable signalled;
  bool done = false;
};

}  // namespace

std::string shutdownAddress(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/api/shutdown";
}

bool postShutdownRequest(std::uint16_t port, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);

  bool answered = false;
  do {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadline)) break;
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) break;
    }

    const std::string request = "POST /api/shutdown HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    std::size_t sent = 0;
    bool sendFailed = false;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!waitFor(fd, POLLOUT, deadline)) {
          sendFailed = true;
          break;
        }
      } else {
        sendFailed = true;
        break;
      }
    }
    if (sendFailed) break;

    std::string response;
    char buffer[1024];
    for (;;) {
      if (responseComplete(response)) {
        answered = true;
        break;
      }
      if (!waitFor(fd, POLLIN, deadline)) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        response.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        answered = !response.empty();
        break;
      } else if (errno != EAGAIN && errno != EINTR) {
        break;
      }
    }
  } while (false);
  ::close(fd);
  return answered;
}

ShutdownOutcome shutdownHub(std::optional<HubProcess>& serverProcess, std::uint16_t port, FileHandle& logFileHandle,
                            const ShutdownTimings& timings) {
  ShutdownOutcome outcome;
  if (serverProcess && serverProcess->isRunning()) {
    outcome.requestSent = true;
    auto completion = std::make_shared<Completion>();
    std::thread([completion, port, timeout = timings.requestTimeout] {
      postShutdownRequest(port, timeout);
      {
        std::lock_guard<std::mutex> lock(completion->mutex);
        completion->done = true;
      }
      completion->signalled.notify_all();
    }).detach();
    {
      std::unique_lock<std::mutex> lock(completion->mutex);
      completion->signalled.wait_for(lock, timings.requestTimeout, [&] { return completion->done; });
    }

    const Clock::time_point deadline = Clock::now() + timings.exitWait;
    while (serverProcess->isRunning() && Clock::now() < deadline) std::this_thread::sleep_for(timings.pollInterval);
    if (serverProcess->isRunning()) {
      serverProcess->terminate();
      outcome.terminated = true;
    }
  }
  logFileHandle.close();
  return outcome;
}
