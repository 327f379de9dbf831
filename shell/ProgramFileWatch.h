#pragma once
// The running program's own file. A package upgrade renames a new file over
// it; a removal deletes it. Either way the process runs code that is no
// longer installed. On removal the application quits (a removed package
// leaves nothing running); on replacement it quits too, and then starts the
// new program in its place (same process, same arguments), which shows the
// window as it was: hidden stays hidden.
#include <gio/gio.h>

#include <string>

// Watches the file this process was started from (/proc/self/exe) and quits
// `application` once that path no longer names the same file. A new file is
// taken once it has stayed the same for kProgramSettleMs (a package manager
// puts the rest of the new version down meanwhile), and the quit is then
// marked as a restart. Main thread; the watch lives as long as the process.
// Does nothing when the file cannot be found at start.
void quitWhenProgramFileChanges(GApplication* application);

inline constexpr unsigned kProgramSettleMs = 1500;

// The environment variable that tells the new program how the window was:
// "shown" or "hidden".
inline constexpr const char* kRestartWindowVariable = "ORVANE_RESTARTED_WINDOW";

// Whether the application quit (or is quitting) to start the new program.
bool programRestartPending();

// After the application has quit: when the quit was a restart, replaces this
// process with the new program (argv as given to main), telling it whether
// the window was `windowShown`. Returns when there is nothing to restart or
// the new program cannot be started (said on standard error).
void restartIfProgramReplaced(char** argv, bool windowShown);

// Whether this process was started by such a restart with a hidden window
// (read once, at start; the variable is then taken out of the environment so
// the hub and later programs do not see it).
bool restartedWithHiddenWindow();
