#pragma once
// What loading a plug-in bundle needs from its Contents/Info.plist: the
// bundle identifier, the executable's file name and the name of the factory
// registered for the audio server plug-in type.
#include <string>

namespace audioserver {

struct BundleInfo {
  std::string identifier;
  std::string executable;  // a plain file name inside Contents/MacOS
  std::string factory;     // the factory function's symbol
};

// Largest Info.plist a bundle may carry.
constexpr size_t kMaxInfoPlistBytes = 1024 * 1024;

// Parses the text of an Info.plist (XML or binary). Empty on success, else
// the fault. Any input is safe: nothing outside the text is consulted.
std::string parseBundleInfo(const std::string& text, BundleInfo& info);
// Reads and parses bundle/Contents/Info.plist; the fault, or empty.
std::string readBundleInfo(const std::string& bundle, BundleInfo& info);

}  // namespace audioserver
