#pragma once
// Stopping a hub that this application started, on quit. Runs on the main
// thread and blocks it for at most about 1.5 s (request wait + exit wait).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FileHandle.h"
#include "HubProcess.h"

struct ShutdownTimings {
  std::chrono::milliseconds requestTimeout{700};
  std::chrono::milliseconds exitWait{800};
  std::chrono::milliseconds pollInterval{40};
};

struct ShutdownOutcome {
  bool requestSent = false;  // the hub was ours and running
  bool terminated = false;   // it was still running after the exit wait and got SIGTERM
};

// "http://127.0.0.1:<port>/api/shutdown"
std::string shutdownAddress(std::uint16_t port);

// POST /api/shutdown with no body to 127.0.0.1:`port`, carrying the hub's
// session `secret` (when not empty) in its cookie, as the hub requires of
// every request to /api. Blocks until the response has arrived, the request
// failed, or `timeout` has passed. The answer is not looked at; true when a
// response arrived.
bool postShutdownRequest(std::uint16_t port, std::chrono::milliseconds timeout, std::string_view secret);

// When `serverProcess` is running: sends the request (with `secret`) on a worker thread and
// waits for it at most `requestTimeout`, then polls the child every
// `pollInterval` for up to `exitWait`, then sends SIGTERM if it still runs
// (without waiting). Closes and clears `logFileHandle` last, in every case.
ShutdownOutcome shutdownHub(std::optional<HubProcess>& serverProcess, std::uint16_t port, std::string_view secret,
                            FileHandle& logFileHandle, const ShutdownTimings& timings = {});
