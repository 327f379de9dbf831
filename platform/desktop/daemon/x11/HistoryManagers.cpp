/*
 * Recognises two programs by the file name behind a process's /proc exe link; a link that cannot
 * be read counts as no match.
 */
#include "HistoryManagers.h"

#include <unistd.h>

#include <climits>
#include <string>
#include <string_view>

namespace desktop {

bool isUnmarkedHistoryManager(pid_t pid) {
  if (pid <= 0) return false;
  char path[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), path, sizeof(path) - 1);
  if (n <= 0) return false;
  // readlink writes no terminating NUL, so the length comes from n.
  std::string_view exe(path, static_cast<std::size_t>(n));
  std::string_view name = exe.substr(exe.rfind('/') + 1);
  return name == "xfce4-clipman" || name == "diodon";
}

}  // namespace desktop
