#pragma once
// The hub child process: started once, never watched, asked to stop on quit.
// Used on the main thread only.
#include <sys/types.h>

#include <optional>
#include <string>

#include "HubLaunch.h"

class HubProcess {
public:
  // Starts the child with `outputFd` as its standard output and standard
  // error (standard input is the application's), and `config.lifelineFd`, if
  // any, as descriptor kHubLifelineChildFd. On failure returns none and
  // sets `error` to the system's description of the cause.
  static std::optional<HubProcess> launch(const HubLaunchConfig& config, int outputFd, std::string* error);

  pid_t pid() const { return pid_; }
  // Reaps the child when it has exited; true while it still runs.
  bool isRunning();
  // SIGTERM, without waiting. Nothing is sent to a child already reaped.
  void terminate();

private:
  explicit HubProcess(pid_t pid) : pid_(pid) {}

  pid_t pid_;
  bool exited_ = false;
};
