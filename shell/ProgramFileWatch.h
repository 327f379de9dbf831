#pragma once
// The running program's own file: when a package upgrade or removal replaces
// or deletes it, the process runs code that is no longer installed (and a
// removal would leave it and its hub running unseen). The watch quits the
// application then, through its normal quit path.
#include <gio/gio.h>

// Watches the file this process was started from (/proc/self/exe) and quits
// `application` once that path no longer names the same file: removed, or
// renamed over as a package manager installs a new version. Main thread;
// the watch lives as long as the process. Does nothing when the file cannot
// be found at start.
void quitWhenProgramFileChanges(GApplication* application);
