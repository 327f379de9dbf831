/*
 * Derives the bundle and its resources from the executable's path, and checks whether they hold a
 * usable hub. Failures come back as an empty optional or a fallback path rather than an error. No
 * result is cached.
 */
#include "ResourcePaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace fs = std::filesystem;

MainBundle mainBundleForExecutable(const fs::path& executable) {
  const fs::path dir = executable.parent_path();
  // For /x/A.app/Contents/MacOS/run the bundle is /x/A.app; for /x/bin/run both paths are /x/bin.
  if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents") {
    const fs::path bundle = dir.parent_path().parent_path();
    return {bundle, bundle / "Contents" / "Resources"};
  }
  return {dir, dir};
}

MainBundle currentMainBundle() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {fs::current_path(ec), std::nullopt};
  return mainBundleForExecutable(exe);
}

namespace {

bool isExecutableFile(const fs::path& path) {
  struct stat st {};
  // Directories can also pass the X_OK check, hence the regular-file test first.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

bool fileExists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<fs::path> bundledResourcesDir(const std::optional<fs::path>& resourcesDir) {
  if (!resourcesDir) return std::nullopt;
  if (!isExecutableFile(*resourcesDir / "runtime" / "node")) return std::nullopt;
  if (!fileExists(*resourcesDir / "hub" / "dist" / "audio" / "index.js")) return std::nullopt;
  return resourcesDir;
}

std::string removingLastPathComponent(const std::string& path) {
  // Trailing slashes go first, so "/a/b/" gives "/a", not "/a/b".
  std::string text = path;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const auto slash = text.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return text.substr(0, slash);
}

std::optional<std::string> devProjectRoot(const char* envValue, const fs::path& bundlePath) {
  if (envValue != nullptr && *envValue != '\0') return std::string(envValue);
  std::string ancestor = bundlePath.string();
  // Four steps up from /src/shell/build/out/A.app lead to /src; at "/" further steps change
  // nothing.
  for (int i = 0; i < 4; ++i) ancestor = removingLastPathComponent(ancestor);
  if (fileExists(ancestor + "/package.json")) return ancestor;
  return std::nullopt;
}
