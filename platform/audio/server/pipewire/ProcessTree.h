#pragma once
// A process's place in the process tree, read afresh from /proc each time:
// on this platform a process object that a tap names stands for that
// process and every process below it (a browser's audio process, the web
// process of a web view), since a program's sound often comes from a child.
#include <sys/types.h>

#include <vector>

namespace audioserver {

// True when pid is one of `roots` or a descendant of one, as the process
// tree stands now. A process that ends takes its place in the tree with
// it: its children go to the process that reaps orphans and are no longer
// below the root. Reads /proc/<pid>/stat for each step (at most 64 steps);
// not for a real-time thread.
bool inProcessTree(pid_t pid, const std::vector<pid_t>& roots);

// The parent of pid, 0 when it cannot be read (the process has ended).
pid_t parentOf(pid_t pid);

}  // namespace audioserver
