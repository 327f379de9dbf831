#pragma once
// Where the hub comes from: the application bundle's resources (a bundled Node
// runtime and hub), or a development checkout.
//
// Bundle layout on this platform: <name>.app/Contents/MacOS/<executable> and
// <name>.app/Contents/Resources/. An executable outside such a layout is its
// own bundle, with its directory as bundle and resources directory.
#include <filesystem>
#include <optional>
#include <string>

struct MainBundle {
  std::filesystem::path bundlePath;  // the .app directory
  std::optional<std::filesystem::path> resourcesDir;
};

MainBundle mainBundleForExecutable(const std::filesystem::path& executable);
// The running process's bundle, from /proc/self/exe.
MainBundle currentMainBundle();

// The resources directory when it holds an executable regular file
// "runtime/node" and an entry script "hub/dist/audio/index.js"; none
// otherwise. Looks at the file system on every call.
std::optional<std::filesystem::path> bundledResourcesDir(const std::optional<std::filesystem::path>& resourcesDir);

// `envValue` (ORVANE_PROJECT_ROOT) verbatim when non-empty; otherwise the
// bundle's fourth ancestor when it holds a package.json; otherwise none.
std::optional<std::string> devProjectRoot(const char* envValue, const std::filesystem::path& bundlePath);

// Path text with its last component removed, without a trailing separator
// ("/" stays "/").
std::string removingLastPathComponent(const std::string& path);
