/*
 * Starts a child with posix_spawn and follows it by pid. launch gathers descriptors, signal
 * settings, arguments and environment, spawns, and wraps the pid in a HubProcess. isRunning reaps
 * the child and records that in exited_, which terminate checks before it sends a signal.
 */
#include "HubProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

std::optional<HubProcess> HubProcess::launch(const HubLaunchConfig& config, int outputFd, std::string* error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order added. Both outputs are copied before the lifeline
  // takes its number, so an outputFd that happens to have that number is not overwritten too
  // early.
  posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
  // dup2 clears close-on-exec on the copy, even onto the same number.
  if (config.lifelineFd >= 0) posix_spawn_file_actions_adddup2(&actions, config.lifelineFd, kHubLifelineChildFd);
  if (config.workingDirectory) posix_spawn_file_actions_addchdir_np(&actions, config.workingDirectory->c_str());

  // The child starts with default signal handling and nothing blocked,
  // whatever the event loop has installed in this process.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without these flags posix_spawn ignores the two signal sets stored above.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers borrow the strings in config, which must stay unchanged until posix_spawn
  // returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(config.executable.c_str()));
  for (const std::string& argument : config.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  // No environment means the child inherits this process's; a present but empty one starts it with
  // no variables.
  if (config.environment) {
    for (const std::string& entry : *config.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int status = posix_spawn(&pid, config.executable.c_str(), &actions, &attributes, argv.data(),
                                 config.environment ? envp.data() : environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (status != 0) {
    if (error != nullptr) *error = std::strerror(status);
    return std::nullopt;
  }
  return HubProcess(pid);
}

bool HubProcess::isRunning() {
  if (exited_) return false;
  int status = 0;
  const pid_t result = ::waitpid(pid_, &status, WNOHANG);
  if (result == 0) return true;
  if (result == -1 && errno == EINTR) return true;
  // Reached when the child was reaped or waitpid failed for good. From here on the kernel may
  // reuse the pid, so it must not be waited for or signalled again.
  exited_ = true;
  return false;
}

void HubProcess::terminate() {
  if (!exited_) ::kill(pid_, SIGTERM);
}
