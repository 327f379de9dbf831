#pragma once
// Who holds the hub's port: before the shell shows a page from 127.0.0.1:8444
// in its trusted window, it makes sure that the program listening there runs
// as the same user. Read from the kernel's socket tables (/proc/net/tcp and
// tcp6 of the shell's own network namespace); no process has to be looked at.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The owners of the listening sockets in one /proc/net/tcp (`ipv6` false) or
// /proc/net/tcp6 (`ipv6` true) table that take connections made to
// 127.0.0.1:`port`: IPv4 sockets bound to 127.0.0.1 or to any address, IPv6
// sockets bound to any address or to the IPv4-mapped 127.0.0.1 or any
// address. Lines that do not parse are skipped.
std::vector<uid_t> loopbackListenerOwners(std::string_view table, bool ipv6, std::uint16_t port);

enum class PortHolder {
  nobody,       // no listening socket found (or the tables could not be read)
  currentUser,  // every listener runs as this process's effective user
  otherUser,    // at least one listener runs as another user: `otherUid`
};

struct PortOwnership {
  PortHolder holder = PortHolder::nobody;
  uid_t otherUid = 0;
};

// Reads `procNet`/tcp and `procNet`/tcp6 and judges who holds `port`.
PortOwnership hubPortOwnership(std::uint16_t port, const std::filesystem::path& procNet = "/proc/net");

// The owner of the hub's side of one connection that this process made from
// 127.0.0.1:`clientPort` to 127.0.0.1:`hubPort`: the socket that the listener
// accepted (or is about to accept) for it, found in one table by both ends.
// The kernel gives that socket the listener's owner, so it names who answers
// on this very connection, whoever listens on the port a moment later. None
// when the table holds no such socket.
std::optional<uid_t> acceptedSocketOwner(std::string_view table, bool ipv6, std::uint16_t hubPort,
                                         std::uint16_t clientPort);

// The same from `procNet`/tcp and tcp6, asked a few times over about 50 ms
// while the hub's side is not yet in the tables.
std::optional<uid_t> connectionPeerOwner(std::uint16_t hubPort, std::uint16_t clientPort,
                                         const std::filesystem::path& procNet = "/proc/net");

// The account name of `uid`, or its number as text when it has none.
std::string accountName(uid_t uid);
