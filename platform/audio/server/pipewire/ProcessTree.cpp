#include "ProcessTree.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace audioserver {

pid_t parentOf(pid_t pid) {
  if (pid <= 0) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (!f) return 0;
  char line[1024];
  const size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = '\0';
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses,
  // so the fields start after its last ')'.
  const char* close = std::strrchr(line, ')');
  if (!close) return 0;
  char state = 0;
  int parent = 0;
  if (std::sscanf(close + 1, " %c %d", &state, &parent) != 2) return 0;
  return parent > 0 ? static_cast<pid_t>(parent) : 0;
}

bool inProcessTree(pid_t pid, const std::vector<pid_t>& roots) {
  if (roots.empty()) return false;
  for (int step = 0; pid > 1 && step < 64; ++step) {
    if (std::find(roots.begin(), roots.end(), pid) != roots.end()) return true;
    pid = parentOf(pid);
  }
  return false;
}

}  // namespace audioserver
