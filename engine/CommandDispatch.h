#pragma once
// The dispatch table of orvane-audio-engine: the nine command words in the
// order they are matched, the usage line and the unknown-command failure.
#include "CommandLine.h"

#include <string_view>

struct CommandEntry {
  std::string_view word;
  uint32_t defaultChannels;  // "--channels" default for the commands that read it
  // Runs the command with the process-wide values and its own options.
  // Returning means the process exits with code 0.
  void (*run)(const CommandOptions& options);
};

// The first entry whose word equals command exactly (case-sensitive), or null.
const CommandEntry* findCommand(std::string_view command);

// The usage line, without its line feed.
extern const char* const kUsageLine;

// Start-up after SIGPIPE is ignored: sets args, rate and deviceUID from the
// arguments after the program name, runs the command they name and returns
// the process exit code (commands that end otherwise exit by themselves).
int runEngine(Args arguments);
