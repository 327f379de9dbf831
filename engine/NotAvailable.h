#pragma once
#include <cstdio>
#include <cstdlib>

// Placeholder for a command that this build does not carry yet.
[[noreturn]] inline void commandNotAvailable(const char* command) {
  std::fprintf(stderr, "%s: not available in this build\n", command);
  std::exit(1);
}
