#pragma once
// One HTTP/1.1 exchange with the hub on the loopback, bounded in time. Plain
// sockets: usable from any thread, and from the main thread while it quits.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Connects to 127.0.0.1:`port`, sends `request` whole and reads the answer
// until it is complete: the head alone when `headOnly` (a HEAD request), else
// the head and the body its Content-Length announces (no Content-Length: the
// head alone). The peer closing after some bytes also ends it. Returns the
// bytes received, or none when the connection failed, nothing arrived, or
// `timeout` ran out first.
std::optional<std::string> exchangeWithHub(std::uint16_t port, std::string_view request,
                                           std::chrono::milliseconds timeout, bool headOnly = false);

// True when something on 127.0.0.1:`port` answers "HEAD /" with an HTTP
// status line within `timeout`. A listener that accepts and stays silent, or
// speaks something else, does not count.
bool hubAnswersHttp(std::uint16_t port, std::chrono::milliseconds timeout);
