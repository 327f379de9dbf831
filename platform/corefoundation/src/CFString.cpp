// Strings hold their text as UTF-8 and count their length in UTF-16 code units.
#include "CFRuntime.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

// utf16Length must describe utf8, as nothing recomputes it later. "é" is two bytes but one unit.
struct __CFString : CFObjectHeader {
  std::string utf8;
  CFIndex utf16Length;
  __CFString(const CFClass* c, std::string text, CFIndex length, bool immortal)
      : CFObjectHeader(c, immortal), utf8(std::move(text)), utf16Length(length) {}
};

namespace {

void finalizeString(CFTypeRef cf) { delete static_cast<const __CFString*>(cf); }
// Text is compared byte by byte without normalization, so a precomposed "é" differs from "e"
// followed by a combining accent.
bool equalStrings(CFTypeRef a, CFTypeRef b) {
  return static_cast<const __CFString*>(a)->utf8 == static_cast<const __CFString*>(b)->utf8;
}
CFHashCode hashString(CFTypeRef cf) { return std::hash<std::string>{}(static_cast<const __CFString*>(cf)->utf8); }

const CFClass kStringClass = {kCFTypeIDString, "CFString", finalizeString, equalStrings, hashString};

// Strict UTF-8 validation (no overlongs, no surrogates, at most U+10FFFF).
// Returns the UTF-16 length, or -1 when the bytes are not UTF-8.
CFIndex utf16LengthOfUtf8(const unsigned char* s, size_t n) {
  CFIndex units = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      i += 1;
      units += 1;
      continue;
    }
    size_t len;
    uint32_t cp;
    // The lead byte gives the sequence length and the top bits of the code point; each
    // continuation byte then adds six bits. E2 82 AC starts as 0x02, becomes 0x82, then 0x20AC.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return -1;
    }
    // Must come before the continuation loop, which would otherwise read past the end of a cut-off
    // sequence.
    if (i + len > n) return -1;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return -1;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Smallest code point that needs each length, indexed by that length. C0 80 decodes to 0,
    // below the 0x80 for two bytes, so this overlong form is refused.
    static const uint32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    // Code points from 0x10000 up take a surrogate pair in UTF-16.
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

// Validates before allocating and returns null for bad UTF-8, so the other functions can walk the
// text without checking it again. Exactly n bytes are kept, NULs included.
CFStringRef makeString(const char* bytes, size_t n, bool immortal) {
  CFIndex length = utf16LengthOfUtf8(reinterpret_cast<const unsigned char*>(bytes), n);
  if (length < 0) return nullptr;
  return new __CFString(&kStringClass, std::string(bytes, n), length, immortal);
}

bool isAsciiOnly(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

CFTypeID CFStringGetTypeID(void) { return kCFTypeIDString; }

CFStringRef __CFStringMakeConstantString(const char* utf8) {
  // Constant strings are interned: one immortal object per text.
  static std::mutex mutex;
  // Allocated once and not deleted, so constants remain usable while other static objects are
  // being destroyed.
  static auto* table = new std::unordered_map<std::string, CFStringRef>();
  // Held across both lookup and insertion; otherwise two threads could each create an object for
  // the same text.
  std::lock_guard<std::mutex> lock(mutex);
  auto found = table->find(utf8);
  if (found != table->end()) return found->second;
  CFStringRef str = makeString(utf8, std::strlen(utf8), true);
  table->emplace(utf8, str);
  return str;
}

// Reads up to the first NUL and gives the caller one reference. Encodings other than UTF-8 and
// ASCII return null.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
  if (!cStr) return nullptr;
  if (encoding != kCFStringEncodingUTF8 && encoding != kCFStringEncodingASCII) return nullptr;
  CFStringRef str = makeString(cStr, std::strlen(cStr), false);
  // ASCII is a subset of UTF-8, so the string is built first and checked after. A rejected one
  // holds a single reference, and the release frees it.
  if (str && encoding == kCFStringEncodingASCII && !isAsciiOnly(str->utf8)) {
    CFRelease(str);
    return nullptr;
  }
  return str;
}

// Takes an explicit length, so embedded NULs are kept and no terminator is needed. The last
// argument is ignored.
CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean) {
  if (numBytes < 0 || (!bytes && numBytes > 0)) return nullptr;
  if (encoding != kCFStringEncodingUTF8 && encoding != kCFStringEncodingASCII) return nullptr;
  CFStringRef str = makeString(reinterpret_cast<const char*>(bytes), static_cast<size_t>(numBytes), false);
  if (str && encoding == kCFStringEncodingASCII && !isAsciiOnly(str->utf8)) {
    CFRelease(str);
    return nullptr;
  }
  return str;
}

// Makes a separate object with a count of 1, even from an immortal constant, so the result must be
// released.
CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef str) {
  if (!cfIsA(str, kCFTypeIDString)) return nullptr;
  return new __CFString(&kStringClass, str->utf8, str->utf16Length, false);
}

CFIndex CFStringGetLength(CFStringRef str) { return cfIsA(str, kCFTypeIDString) ? str->utf16Length : 0; }

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (encoding == kCFStringEncodingASCII) return length;
  // One UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair needs four for its two
  // units. The terminating NUL is not included.
  return length * 3;
}

Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  if (!cfIsA(str, kCFTypeIDString) || !buffer || bufferSize <= 0) return false;
  if (encoding == kCFStringEncodingASCII && !isAsciiOnly(str->utf8)) return false;
  if (encoding != kCFStringEncodingUTF8 && encoding != kCFStringEncodingASCII) return false;
  // All or nothing: the text plus its NUL must fit, or the buffer stays untouched. "abc" needs a
  // bufferSize of 4.
  if (static_cast<CFIndex>(str->utf8.size()) + 1 > bufferSize) return false;
  std::memcpy(buffer, str->utf8.c_str(), str->utf8.size() + 1);
  return true;
}

// The pointer refers to the string's own storage, so it is valid only while the string lives and
// must not be freed.
const char* CFStringGetCStringPtr(CFStringRef str, CFStringEncoding encoding) {
  if (!cfIsA(str, kCFTypeIDString)) return nullptr;
  if (encoding == kCFStringEncodingUTF8 || (encoding == kCFStringEncodingASCII && isAsciiOnly(str->utf8)))
    return str->utf8.c_str();
  return nullptr;
}

// Returns the UTF-16 units converted and puts the byte count in usedBufLen. With a null buffer
// nothing is copied and maxBufLen is ignored, which lets a caller measure first and then fetch. A
// bad range, encoding or object yields 0 for both.
CFIndex CFStringGetBytes(CFStringRef str, CFRange range, CFStringEncoding encoding, UInt8, Boolean, UInt8* buffer,
                         CFIndex maxBufLen, CFIndex* usedBufLen) {
  CFIndex used = 0;
  CFIndex converted = 0;
  if (cfIsA(str, kCFTypeIDString) && range.location >= 0 && range.length >= 0 &&
      range.location + range.length <= str->utf16Length &&
      (encoding == kCFStringEncodingUTF8 || encoding == kCFStringEncodingASCII)) {
    // Walk the UTF-8 text (valid by construction) one character at a time,
    // counting UTF-16 units to find the range.
    const auto* text = reinterpret_cast<const unsigned char*>(str->utf8.data());
    const size_t size = str->utf8.size();
    CFIndex unit = 0;
    for (size_t i = 0; i < size && unit < range.location + range.length;) {
      const unsigned char c = text[i];
      const size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
      const CFIndex units = len == 4 ? 2 : 1;
      // For "aé" and the range {1, 1}, "a" only advances unit to 1; "é" is then copied, giving
      // used 2 and converted 1.
      if (unit >= range.location) {
        if (encoding == kCFStringEncodingASCII && c >= 0x80) break;  // no lossy conversion
        // Stops before a character that does not fit whole, so the output never ends in a partial
        // sequence.
        if (buffer && used + static_cast<CFIndex>(len) > maxBufLen) break;
        if (buffer) std::memcpy(buffer + used, text + i, len);
        used += static_cast<CFIndex>(len);
        converted += units;
      }
      unit += units;
      i += len;
    }
  }
  if (usedBufLen) *usedBufLen = used;
  return converted;
}

// Null counts as empty text. Comparing UTF-8 bytes gives code point order, and the options
// argument has no effect.
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, unsigned long) {
  int c = (a ? a->utf8 : std::string()).compare(b ? b->utf8 : std::string());
  return c < 0 ? kCFCompareLessThan : (c > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo);
}

Boolean CFStringHasPrefix(CFStringRef str, CFStringRef prefix) {
  if (!cfIsA(str, kCFTypeIDString) || !cfIsA(prefix, kCFTypeIDString)) return false;
  // compare clamps the range to the string's own length, so a longer prefix simply fails to match.
  // An empty prefix matches every string.
  return str->utf8.compare(0, prefix->utf8.size(), prefix->utf8) == 0;
}
