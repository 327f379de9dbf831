/*
 * Turns a list of audio devices into indented JSON text, or into no result when a device cannot be
 * represented. encodeDeviceList checks each device before writing it, then adds its members from
 * escaped strings and locale-independent numbers. Keys are written in alphabetical order.
 */
#include "AudioDeviceInfo.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

// Decodes each sequence to check its value as well as its shape. The bytes C3 A9 give (3 << 6) |
// 0x29 = 0xE9, which is valid; C0 80 gives 0, below the two-byte minimum of 0x80, and is refused.
bool isValidUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Tested before the continuation bytes are read, so a sequence cut off at the end does not
    // read past the string.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void appendString(std::string& out, const std::string& s) {
  out += '"';
  // The bytes are taken as unsigned: as negative chars, those from 0x80 up would pass the test for
  // control characters and be escaped instead of copied.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

template <typename T>
std::string number(T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Shortest round-trip form, but a whole value keeps its plain digits: the
// general form would turn 100000 into "1e+05". Beyond 1e17 the digits stop
// being short and exact, and the exponent form is kept.
std::string number(double v) {
  char buf[64];
  const bool plain = v == std::trunc(v) && std::fabs(v) < 1e17;
  // So 48000 gives "48000" and 44100.5 gives "44100.5". Below 1e17 a whole value has at most 17
  // digits, well within the buffer.
  auto r = plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                 : std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

std::optional<std::string> encodeDeviceList(const std::vector<AudioDeviceInfo>& devices) {
  if (devices.empty()) return std::string("[]");
  std::string out = "[\n";
  for (size_t i = 0; i < devices.size(); ++i) {
    const AudioDeviceInfo& d = devices[i];
    // JSON has no NaN or infinity and its text must be valid Unicode, so one such device gives up
    // the whole list rather than being left out.
    if (!std::isfinite(d.sampleRate) || !isValidUtf8(d.uid) || !isValidUtf8(d.name)) return std::nullopt;
    auto member = [&](const char* key, const std::string& value, bool last) {
      out += "    \"";
      out += key;
      out += "\" : ";
      out += value;
      out += last ? "\n" : ",\n";
    };
    std::string name, uid;
    appendString(name, d.name);
    appendString(uid, d.uid);
    out += "  {\n";
    member("id", number(d.id), false);
    member("inputChannels", number(d.inputChannels), false);
    member("isDefaultInput", d.isDefaultInput ? "true" : "false", false);
    member("isDefaultOutput", d.isDefaultOutput ? "true" : "false", false);
    member("name", name, false);
    member("outputChannels", number(d.outputChannels), false);
    member("sampleRate", number(d.sampleRate), false);
    member("uid", uid, true);
    out += i + 1 < devices.size() ? "  },\n" : "  }\n";
  }
  out += "]";
  return out;
}
