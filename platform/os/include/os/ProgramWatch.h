#pragma once
// A daemon's own program file. A package upgrade renames a new file over it,
// a removal deletes it; either way the daemon keeps running code that is no
// longer installed (and after a removal keeps publishing what it serves).
// The watch makes the daemon follow: a new file is run in its place, in the
// same process (the same pid for the service manager), and a removed one
// ends it through its normal SIGTERM path.
#include <functional>

struct ProgramWatchOptions {
  // Runs on the watch's thread just before the new program replaces this
  // one (undo what must not outlive the process); may be empty.
  std::function<void()> beforeRestart;
  // A listening socket to hand to the new program as a service manager
  // hands one over (descriptor 3, LISTEN_FDS=1, LISTEN_PID this process); -1
  // for none (the new program makes its own).
  int listeningFd = -1;
  // How often the file is looked at; a change counts once two looks agree.
  int intervalMs = 1000;
};

// Starts the watch on a thread of its own, for the file this process was
// started from (/proc/self/exe), restarting with `argv` (main's, kept for the
// life of the process). Does nothing when the file cannot be found now.
void watchOwnProgram(char** argv, ProgramWatchOptions options);
