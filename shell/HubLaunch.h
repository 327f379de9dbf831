#pragma once
// How the hub child process is configured, in its two modes. Pure data: the
// process is started by HubProcess.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct HubLaunchConfig {
  std::string executable;
  std::vector<std::string> arguments;  // without the program name
  std::optional<std::string> workingDirectory;  // none: inherit the application's
  // Complete "NAME=value" list for the child; none: the application's own.
  std::optional<std::vector<std::string>> environment;
  // The read end of the lifeline pipe, handed to the child as descriptor
  // kHubLifelineChildFd; -1: none.
  int lifelineFd = -1;
};

// A hub the shell starts learns two things from its environment: the
// session's secret (HubSecret.h) and the descriptor of its lifeline, a pipe
// whose only write end the shell holds. When the shell's process ends, however
// it ends, the pipe reports its end and the hub shuts down.
inline constexpr std::string_view kHubLifelineVariable = "ORVANE_HUB_LIFELINE_FD";
inline constexpr int kHubLifelineChildFd = 3;

// Adds ORVANE_HUB_SECRET and ORVANE_HUB_LIFELINE_FD to the child's
// environment (to the application's own when `config` has none) and hands it
// `lifelineFd`.
void addHubSession(HubLaunchConfig& config, std::string_view secret, int lifelineFd);

// Names the log file behind the child's standard output (ORVANE_HUB_LOG), so
// that the hub can rotate it by size while it runs.
inline constexpr std::string_view kHubLogVariable = "ORVANE_HUB_LOG";
void addHubLog(HubLaunchConfig& config, const std::filesystem::path& logFile);

inline constexpr std::string_view kHubPathPrefix = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:";

// Resources mode: R/runtime/node R/hub/dist/audio/index.js in R/hub, with the
// five ORVANE_* and PATH entries added to (or replacing those in) `appEnvironment`.
HubLaunchConfig resourcesModeLaunch(const std::filesystem::path& resourcesDir, const std::filesystem::path& dataDir,
                                    const std::vector<std::string>& appEnvironment);

// Development mode: /bin/zsh -lc "<cd root> && export PATH=... && pnpm dev".
HubLaunchConfig developmentModeLaunch(const std::string& projectRoot);
std::string developmentCommandLine(const std::string& projectRoot);

// `text` as one POSIX shell word taken literally: single-quoted, each single
// quote written as '\'' (close, escaped quote, reopen).
std::string quoteShellWord(std::string_view text);

// Replaces or appends NAME=value in an environment list.
void setEnvironmentEntry(std::vector<std::string>& environment, std::string_view name, std::string_view value);
std::optional<std::string> environmentEntry(const std::vector<std::string>& environment, std::string_view name);

// The calling process's environment as a list.
std::vector<std::string> currentEnvironment();
