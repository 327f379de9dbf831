#pragma once
// Finding out whether the hub answers, and waiting for it to.
#include <chrono>
#include <cstdint>
#include <functional>

// True when a TCP connection to 127.0.0.1:`port` is accepted. An ordinary
// blocking connect (the loopback answers at once); nothing is sent.
bool isHubPortOpen(std::uint16_t port);

struct ReadinessPolicy {
  int maxProbes = 60;
  std::chrono::milliseconds pause{200};
};

// Probes up to `policy.maxProbes` times, pausing after every failed probe
// (the last included). Returns whether a probe succeeded. Blocks: never call
// it on the main thread.
bool waitForHub(const std::function<bool()>& probe, const ReadinessPolicy& policy = {},
                const std::function<void(std::chrono::milliseconds)>& sleep = nullptr);
