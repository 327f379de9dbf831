/*
 * Turns text into JSON string literals and bytes into hexadecimal, for the command output and the
 * recorder's log.
 */
#include "JsonText.h"

#include <cstdio>

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get escaped as
  // control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void writeHex(const std::string& bytes, std::FILE* out) {
  static const char digits[] = "0123456789abcdef";
  // The size must stay even: digits go in as pairs, and the block is tested for full only after a
  // pair.
  char block[1 << 16];
  std::size_t used = 0;
  for (unsigned char c : bytes) {
    block[used++] = digits[c >> 4];
    block[used++] = digits[c & 15];
    if (used == sizeof(block)) {
      std::fwrite(block, 1, used, out);
      used = 0;
    }
  }
  std::fwrite(block, 1, used, out);
}
