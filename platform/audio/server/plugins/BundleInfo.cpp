#include "BundleInfo.h"

#include <CoreAudio/AudioServerPlugIn.h>
#include <CoreFoundation/CFSupport.h>
#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace audioserver {

namespace {

// Owns a parsed property list.
struct PlistOwned {
  plist_t node = nullptr;
  ~PlistOwned() {
    if (node) plist_free(node);
  }
};

// The text of a string node; empty for another kind of node. A string with
// a NUL inside (a binary list or "&#0;" can make one) counts as empty: no
// name or symbol holds one, and the library's copying call asserts on it.
std::string stringOf(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(node, &length);
  if (!value || std::memchr(value, '\0', length)) return {};
  return std::string(value, length);
}

std::string stringItem(plist_t dict, const char* key) { return stringOf(dict ? plist_dict_get_item(dict, key) : nullptr); }

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string parseBundleInfo(const std::string& text, BundleInfo& info) {
  if (text.size() > kMaxInfoPlistBytes) return "Info.plist is larger than 1 MiB";
  PlistOwned root;
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root.node);
  if (!root.node || plist_get_node_type(root.node) != PLIST_DICT) return "Info.plist is not a property list dictionary";
  info.identifier = stringItem(root.node, "CFBundleIdentifier");
  info.executable = stringItem(root.node, "CFBundleExecutable");
  if (info.executable.empty()) return "Info.plist names no CFBundleExecutable";
  if (info.executable.find('/') != std::string::npos || info.executable == "." || info.executable == "..")
    return "CFBundleExecutable is not a file name";

  // CFPlugInTypes: { type UUID: [factory UUID...] }; CFPlugInFactories: { factory UUID: function }.
  plist_t types = plist_dict_get_item(root.node, "CFPlugInTypes");
  plist_t factories = plist_dict_get_item(root.node, "CFPlugInFactories");
  if (!types || plist_get_node_type(types) != PLIST_DICT || !factories ||
      plist_get_node_type(factories) != PLIST_DICT)
    return "Info.plist has no CFPlugInTypes and CFPlugInFactories";
  CFOwned<CFStringRef> typeText(CFUUIDCreateString(kCFAllocatorDefault, kAudioServerPlugInTypeUUID));
  const std::string wanted = upper(cfStringToUtf8(typeText.get()));
  // The type's entry, by its UUID in capitals or in small letters. Keys are
  // looked up, never listed: listing hands each key out as text, and the
  // library aborts on a key with a NUL inside.
  plist_t factoryIDs = plist_dict_get_item(types, wanted.c_str());
  if (!factoryIDs) factoryIDs = plist_dict_get_item(types, lower(wanted).c_str());
  if (!factoryIDs || plist_get_node_type(factoryIDs) != PLIST_ARRAY || plist_array_get_size(factoryIDs) == 0)
    return "not an audio server plug-in (no factory for its type)";
  const std::string factoryKey = stringOf(plist_array_get_item(factoryIDs, 0));
  if (factoryKey.empty()) return "factory UUID is not a string";
  info.factory = stringItem(factories, factoryKey.c_str());
  if (info.factory.empty()) return "CFPlugInFactories names no function for factory " + factoryKey;
  return {};
}

std::string readBundleInfo(const std::string& bundle, BundleInfo& info) {
  std::ifstream in(bundle + "/Contents/Info.plist", std::ios::binary);
  if (!in) return "no Contents/Info.plist";
  std::string text;
  char chunk[16384];
  // One byte past the limit is enough to refuse the file.
  while (text.size() <= kMaxInfoPlistBytes && in.read(chunk, sizeof chunk).gcount() > 0)
    text.append(chunk, static_cast<size_t>(in.gcount()));
  return parseBundleInfo(text, info);
}

}  // namespace audioserver
