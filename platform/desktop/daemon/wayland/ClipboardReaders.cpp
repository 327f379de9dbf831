/*
 * Finds out through /proc whether a pipe is being read by a clipboard tool. One pass collects the
 * user's processes with their names and parents, and keeps those that are tools or direct children
 * of one. The resulting pids are later checked against a pipe's inode by going through their open
 * descriptors. Processes may end during either step, so an entry that can't be opened or parsed is
 * passed over, not reported as an error.
 */
#include "ClipboardReaders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace desktop {
namespace {

// Clipboard history managers and readers on Wayland, by the name the
// kernel gives their process (15 bytes at most).
constexpr std::string_view kTools[] = {
    "copyq", "wl-paste", "cliphist", "clipman", "clipse", "cliphist-wofi-i", "greenclip", "gpaste-daemon",
    "klipper", "parcellite", "clipit", "diodon", "clipcat", "clipcatd", "wl-clip-persis", "clipvault",
};

struct Process {
  std::string comm;
  pid_t parent = 0;
};

// comm and parent from /proc/<pid>/stat ("pid (comm) state ppid ...").
bool readProcess(const std::string& pid, Process& out) {
  std::string path = "/proc/" + pid + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  // The name may itself hold spaces and parentheses, so it runs from the first "(" to the last
  // ")": "7 (a) b) S 1" gives the name "a) b" and the parent 1.
  char* open = std::strchr(buffer, '(');
  char* close = std::strrchr(buffer, ')');
  if (!open || !close || close < open || close[1] != ' ') return false;
  out.comm.assign(open + 1, close);
  // After ") " come the state and the parent's pid.
  char state = 0;
  int parent = 0;
  if (std::sscanf(close + 2, "%c %d", &state, &parent) != 2) return false;
  out.parent = parent;
  return true;
}

// Whether the process holds a read end of the pipe with this inode.
bool holdsReadEnd(const std::string& pid, ino_t pipe) {
  std::string folder = "/proc/" + pid + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  // Both ends of a pipe show the same link text, such as pipe:[4711], so a match alone does not
  // say which end this is.
  std::string want = "pipe:[" + std::to_string(pipe) + "]";
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    std::string link = folder + "/" + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (want != target) continue;
    // The descriptor's access mode, from fdinfo ("flags:\t0100000" octal).
    std::string info = "/proc/" + pid + "/fdinfo/" + entry->d_name;
    FILE* f = std::fopen(info.c_str(), "re");
    if (!f) continue;
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
      unsigned long flags = 0;
      if (std::sscanf(line, "flags: %lo", &flags) == 1) {
        // Octal 0100001 masks to 1, a write end, and 0100000 to 0, which is O_RDONLY. After a
        // write end the search goes on, since one process may hold both.
        if ((flags & O_ACCMODE) == O_RDONLY) found = true;
        break;
      }
    }
    std::fclose(f);
    if (found) break;
  }
  closedir(dir);
  return found;
}

}  // namespace

bool isClipboardTool(std::string_view comm) {
  for (std::string_view tool : kTools) {
    if (comm == tool) return true;
  }
  return false;
}

std::vector<pid_t> clipboardToolProcesses() {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  std::map<pid_t, Process> processes;
  uid_t me = getuid();
  pid_t self = getpid();
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Keeps only names that are a positive number as a whole, which are the process directories,
    // and leaves out the daemon itself.
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    struct stat owner{};
    std::string path = std::string("/proc/") + entry->d_name;
    if (stat(path.c_str(), &owner) != 0 || owner.st_uid != me) continue;
    Process p;
    if (readProcess(entry->d_name, p)) processes[pid_t(pid)] = p;
  }
  closedir(proc);
  // Parents are looked up after the pass, since /proc may list a child before its parent. Only one
  // generation counts: a tool's grandchild is left out unless it or its parent is a tool too.
  for (const auto& [pid, p] : processes) {
    auto parent = processes.find(p.parent);
    if (isClipboardTool(p.comm) || (parent != processes.end() && isClipboardTool(parent->second.comm))) {
      out.push_back(pid);
    }
  }
  return out;
}

bool readByAny(const std::vector<pid_t>& processes, int fd) {
  struct stat st{};
  // Our write end has the same inode as the read end looked for. Anything but a pipe gives false.
  if (processes.empty() || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  for (pid_t pid : processes) {
    if (holdsReadEnd(std::to_string(pid), st.st_ino)) return true;
  }
  return false;
}

}  // namespace desktop
