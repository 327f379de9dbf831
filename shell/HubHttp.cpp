#include "HubHttp.h"

#include "HubPortOwner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

// A passed deadline gives 0, which makes poll return at once; a negative value would make it wait
// without limit.
int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
    // Also true when poll reports only an error or hang-up; the socket call that follows then
    // brings it to light.
    if (ready > 0) return true;
    if (ready == 0) return false;
    // After a signal the remaining time is worked out afresh, so interruptions do not extend the
    // deadline.
    if (errno != EINTR) return false;
  }
}

// True once `response` holds a complete HTTP response head and, unless
// `headOnly`, the body its Content-Length announces.
bool responseComplete(const std::string& response, bool headOnly) {
  const auto headEnd = response.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  if (headOnly) return true;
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
  // For "HTTP/1.1 200 OK" and "Content-Length: 5" the head ends at offset 34, so 34 + 4 + 5 = 43
  // bytes are complete. Without that header the head alone is enough.
  return response.size() >= headEnd + 4 + bodyLength;
}

bool connectBefore(int fd, std::uint16_t port, Clock::time_point deadline) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadline)) return false;
  // The socket becomes writable when the connection attempt ends, whether it succeeded or not;
  // SO_ERROR tells which.
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

bool sendBefore(int fd, std::string_view data, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

OwnHubConnection connectToOwnHub(std::uint16_t port, Clock::time_point deadline) {
  OwnHubConnection connection;
  FileHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (!socket || !connectBefore(socket.fd(), port, deadline) ||
      ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    connection.failure = OwnHubConnection::Failure::unreachable;
    return connection;
  }
  // The hub's port and the local port from getsockname together pick out this one connection.
  const auto owner = connectionPeerOwner(port, ntohs(local.sin_port));
  if (!owner) {
    connection.failure = OwnHubConnection::Failure::ownerUnknown;
  } else if (*owner != ::geteuid()) {
    connection.failure = OwnHubConnection::Failure::otherUser;
    connection.otherUid = *owner;
  } else {
    // Handed over only when the owner matches; otherwise the local handle closes the connection on
    // return.
    connection.socket = std::move(socket);
  }
  return connection;
}

std::optional<std::string> exchangeWithHub(std::uint16_t port, std::string_view request,
                                           std::chrono::milliseconds timeout, bool headOnly, bool ownHubOnly) {
  const Clock::time_point deadline = Clock::now() + timeout;
  FileHandle socket;
  if (ownHubOnly) {
    socket = connectToOwnHub(port, deadline).socket;
  } else {
    socket = FileHandle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket && !connectBefore(socket.fd(), port, deadline)) socket.close();
  }
  if (!socket) return std::nullopt;
  const int fd = socket.fd();
  std::optional<std::string> answer;
  if (sendBefore(fd, request, deadline)) {
    std::string response;
    char buffer[1024];
    for (;;) {
      // Checked before each wait, so a peer that keeps the connection open after a full response
      // does not cost the whole time-out.
      if (responseComplete(response, headOnly)) {
        answer = std::move(response);
        break;
      }
      if (!waitFor(fd, POLLIN, deadline)) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        response.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        // A close ends the response even if it is short of its announced length; a time-out or
        // error leaves the answer empty.
        if (!response.empty()) answer = std::move(response);
        break;
      } else if (errno != EAGAIN && errno != EINTR) {
        break;
      }
    }
  }
  return answer;
}

bool hubAnswersHttp(std::uint16_t port, std::chrono::milliseconds timeout) {
  // A reply to HEAD may announce a Content-Length but carries no body, so the exchange must stop
  // at the head.
  const std::string request =
      "HEAD / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  // Only this user's program is asked: another user's learns nothing from us.
  const auto answer = exchangeWithHub(port, request, timeout, true, true);
  // The status code does not matter: a 404 shows a working HTTP server just as a 200 does.
  return answer && answer->starts_with("HTTP/1.");
}
