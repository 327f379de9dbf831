/*
 * Joins the running executable's directory, from /proc/self/exe, with a folder name set at build
 * time; the result is empty unless that directory exists.
 */
#include "DefaultPlugInFolder.h"

#include <sys/stat.h>
#include <unistd.h>

namespace audioserver {

std::string defaultPlugInFolder() {
#ifdef ORVANE_PLUGINS_FROM_SERVER
  char exe[4096];
  ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return {};
  std::string self(exe, size_t(length));
  std::string folder = self.substr(0, self.rfind('/') + 1) + ORVANE_PLUGINS_FROM_SERVER;
  struct stat st{};
  if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return folder;
#endif
  return {};
}

}  // namespace audioserver
