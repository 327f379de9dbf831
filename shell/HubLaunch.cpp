/*
 * Builds the description of the hub's process as plain values; nothing here starts it. One of the
 * two mode functions fills in the command, then addHubLog and addHubSession add their variables to
 * the same config. An environment set in the config is the child's complete list, so both first
 * copy the application's own when there is none.
 */
#include "HubLaunch.h"

#include <unistd.h>

#include "HubSecret.h"

namespace fs = std::filesystem;


// The first match wins. Checking for '=' right after the name keeps "PATH" from matching
// "PATHS=x"; "PATH=" gives an empty string, not none.
std::optional<std::string> environmentEntry(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

void setEnvironmentEntry(std::vector<std::string>& environment, std::string_view name, std::string_view value) {
  // Copied before the list changes, so `name` and `value` may point into its strings.
  std::string entry = std::string(name) + "=" + std::string(value);
  bool replaced = false;
  for (auto it = environment.begin(); it != environment.end();) {
    const bool match = it->size() > name.size() && it->compare(0, name.size(), name) == 0 && (*it)[name.size()] == '=';
    if (!match) {
      ++it;
    } else if (!replaced) {
      *it = entry;
      replaced = true;
      ++it;
    } else {
      // erase returns the following entry, so this branch must not advance `it` as well.
      it = environment.erase(it);  // a duplicate would shadow nothing, but keep one entry per name
    }
  }
  if (!replaced) environment.push_back(std::move(entry));
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
  return environment;
}

HubLaunchConfig resourcesModeLaunch(const fs::path& resourcesDir, const fs::path& dataDir,
                                    const std::vector<std::string>& appEnvironment) {
  const fs::path hubDir = resourcesDir / "hub";
  HubLaunchConfig config;
  config.executable = (resourcesDir / "runtime" / "node").string();
  config.arguments = {(hubDir / "dist" / "audio" / "index.js").string()};
  config.workingDirectory = hubDir.string();

  std::vector<std::string> environment = appEnvironment;
  const std::string inheritedPath = environmentEntry(appEnvironment, "PATH").value_or("");
  setEnvironmentEntry(environment, "ORVANE_PROJECT_ROOT", hubDir.string());
  setEnvironmentEntry(environment, "ORVANE_WEB_DIR", (hubDir / "web").string());
  setEnvironmentEntry(environment, "ORVANE_DATA_DIR", dataDir.string());
  setEnvironmentEntry(environment, "ORVANE_AUDIO_ENGINE_BIN", (resourcesDir / "bin" / "orvane-audio-engine").string());
  // The prefix ends in a colon, so an inherited "/a" follows it directly and is searched last.
  setEnvironmentEntry(environment, "PATH", std::string(kHubPathPrefix) + inheritedPath);
  config.environment = std::move(environment);
  return config;
}

// For example, it's becomes 'it'\''s', and empty text becomes '', which is still one word.
std::string quoteShellWord(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

// The && chain keeps pnpm from running in the wrong folder when cd fails. $HOME and $PATH are left
// for the shell to expand, while the quoted root is not expanded.
std::string developmentCommandLine(const std::string& projectRoot) {
  return "cd " + quoteShellWord(projectRoot) +
         " && export PATH=\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\" && pnpm dev";
}

HubLaunchConfig developmentModeLaunch(const std::string& projectRoot) {
  HubLaunchConfig config;
  config.executable = "/bin/zsh";
  config.arguments = {"-lc", developmentCommandLine(projectRoot)};
  return config;
}

void addHubLog(HubLaunchConfig& config, const fs::path& logFile) {
  // Without this copy the child would get the log variable alone, with no PATH or HOME.
  if (!config.environment) config.environment = currentEnvironment();
  setEnvironmentEntry(*config.environment, kHubLogVariable, logFile.string());
}

void addHubSession(HubLaunchConfig& config, std::string_view secret, int lifelineFd) {
  if (!config.environment) config.environment = currentEnvironment();
  setEnvironmentEntry(*config.environment, kHubSecretVariable, secret);
  // The child is told its own number for the pipe, not this process's: with `lifelineFd` 12 the
  // variable still says 3.
  setEnvironmentEntry(*config.environment, kHubLifelineVariable, std::to_string(kHubLifelineChildFd));
  // Only the number is stored, so the descriptor must stay open until the launch.
  config.lifelineFd = lifelineFd;
}
