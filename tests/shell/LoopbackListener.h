/*
 * Gives the tests a real listening socket to probe. The constructor does all the setup, so callers
 * check ok() before they use the port.
 */
#pragma once
// A TCP socket listening on 127.0.0.1 at a free port, closed at scope end or
// by close().
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

class LoopbackListener {
public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure port_ stays 0, which is what ok() tests.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0) {
      close();
      return;
    }
    // The bind asked for port 0, so the system chose one; getsockname reads it back.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() { close(); }
  // A copy would close the same descriptor twice.
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return port_ != 0; }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  // May be called repeatedly. port_ is kept, so a test can probe the port after closing it; ok()
  // stays true as well.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};
