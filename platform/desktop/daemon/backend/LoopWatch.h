#pragma once
// A descriptor of a backend's for the daemon's loop to watch (the X server
// connection, a compositor's, the session bus). service runs before every
// wait and whenever fd is readable; timeoutMs says when it wants to run
// again at the latest (-1: no time of its own).
#include <functional>

namespace desktop {

struct LoopWatch {
  int fd = -1;
  std::function<void()> service;
  std::function<int()> timeoutMs;
};

}  // namespace desktop
