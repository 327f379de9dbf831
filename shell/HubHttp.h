#pragma once
// One HTTP/1.1 exchange with the hub on the loopback, bounded in time. Plain
// sockets: usable from any thread, and from the main thread while it quits.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FileHandle.h"

// A connection to the hub's port that is known to reach a program of this
// user: before anything is sent, the socket that the listener accepted for
// this very connection is looked up in the kernel's tables and must be this
// user's. Whatever listens on the port a moment earlier or later, nothing
// sent on such a connection reaches another user.
struct OwnHubConnection {
  enum class Failure { none, unreachable, otherUser, ownerUnknown };
  FileHandle socket;  // non-blocking, close-on-exec; empty on failure
  Failure failure = Failure::none;
  uid_t otherUid = 0;  // for otherUser
};
OwnHubConnection connectToOwnHub(std::uint16_t port, std::chrono::steady_clock::time_point deadline);

// Sends all of `data` on a non-blocking socket before `deadline`.
bool sendBefore(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline);

// Connects to 127.0.0.1:`port` (with `ownHubOnly`, only over a connection
// that connectToOwnHub has checked), sends `request` whole and reads the answer
// until it is complete: the head alone when `headOnly` (a HEAD request), else
// the head and the body its Content-Length announces (no Content-Length: the
// head alone). The peer closing after some bytes also ends it. Returns the
// bytes received, or none when the connection failed, nothing arrived, or
// `timeout` ran out first.
std::optional<std::string> exchangeWithHub(std::uint16_t port, std::string_view request,
                                           std::chrono::milliseconds timeout, bool headOnly = false,
                                           bool ownHubOnly = false);

// True when a program of this user on 127.0.0.1:`port` answers "HEAD /"
// with an HTTP status line within `timeout` (asked over a checked
// connection). A listener that accepts and stays silent, speaks something
// else, or is another user's does not count.
bool hubAnswersHttp(std::uint16_t port, std::chrono::milliseconds timeout);
