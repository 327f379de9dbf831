// The plug-in bundle's Info.plist reader on arbitrary bytes (XML and binary
// property lists).
#include "plugins/BundleInfo.h"

#include <cstdlib>
#include <string>

using namespace audioserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BundleInfo info;
  const std::string fault = parseBundleInfo(std::string(reinterpret_cast<const char*>(data), size), info);
  // What loading goes on to use is a plain file name and a symbol.
  if (fault.empty() && (info.executable.empty() || info.executable.find('/') != std::string::npos ||
                        info.factory.empty()))
    std::abort();
  return 0;
}
