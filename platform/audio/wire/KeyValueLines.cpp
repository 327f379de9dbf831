/*
 * Looks up one key in newline-separated text: the first line starting with the key and "=" wins,
 * and its value runs to the line's end.
 */
#include "KeyValueLines.h"

namespace audiowire {

std::string lineValue(const std::string& lines, const std::string& key) {
  const std::string prefix = key + "=";
  size_t pos = 0;
  while (pos < lines.size()) {
    size_t end = lines.find('\n', pos);
    if (end == std::string::npos) end = lines.size();
    if (lines.compare(pos, prefix.size(), prefix) == 0) return lines.substr(pos + prefix.size(), end - pos - prefix.size());
    pos = end + 1;
  }
  return {};
}

}  // namespace audiowire
