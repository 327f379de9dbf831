/*
 * Creates, interns, prints and parses 16-byte UUID objects. The creation functions end in
 * CFUUIDCreateFromUUIDBytes, which returns a counted object the caller must release, while the
 * constant lookup keeps one immortal object per value in a table. Text conversion goes through
 * CFString. The random generator and the constant table are shared by all threads, each behind its
 * own mutex.
 */
#include "CFRuntime.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>

struct __CFUUID : CFObjectHeader {
  CFUUIDBytes bytes;
  __CFUUID(const CFClass* c, CFUUIDBytes b, bool immortal) : CFObjectHeader(c, immortal), bytes(b) {}
};

namespace {

void finalizeUUID(CFTypeRef cf) { delete static_cast<const __CFUUID*>(cf); }
bool equalUUIDs(CFTypeRef a, CFTypeRef b) {
  return std::memcmp(&static_cast<const __CFUUID*>(a)->bytes, &static_cast<const __CFUUID*>(b)->bytes,
                     sizeof(CFUUIDBytes)) == 0;
}
// Takes the leading bytes of the UUID as the hash; equal UUIDs have equal bytes and so hash alike.
CFHashCode hashUUID(CFTypeRef cf) {
  CFHashCode h = 0;
  std::memcpy(&h, &static_cast<const __CFUUID*>(cf)->bytes, sizeof(h));
  return h;
}
const CFClass kUUIDClass = {kCFTypeIDUUID, "CFUUID", finalizeUUID, equalUUIDs, hashUUID};

CFUUIDBytes bytesOf(UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8,
                    UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14, UInt8 b15) {
  return CFUUIDBytes{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
}

// Accepts both letter cases and returns -1 for a character that is no hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

CFTypeID CFUUIDGetTypeID(void) { return kCFTypeIDUUID; }

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  return new __CFUUID(&kUUIDClass, bytes, false);
}

CFUUIDRef CFUUIDCreate(CFAllocatorRef alloc) {
  // Version 4 (random) UUID.
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::array<UInt8, 16> b;
  {
    // Drawing a number changes the generator's state, so the draws are serialized. Each of the two
    // passes fills eight bytes.
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < 16; i += 8) {
      uint64_t r = generator();
      std::memcpy(&b[i], &r, 8);
    }
  }
  // The upper four bits become the version, 4: 0xFF turns into 0x4F.
  b[6] = static_cast<UInt8>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, the standard variant: 0xFF turns into 0xBF.
  b[8] = static_cast<UInt8>((b[8] & 0x3F) | 0x80);
  CFUUIDBytes bytes;
  std::memcpy(&bytes, b.data(), 16);
  return CFUUIDCreateFromUUIDBytes(alloc, bytes);
}

CFUUIDRef CFUUIDCreateWithBytes(CFAllocatorRef alloc, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5,
                                UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13,
                                UInt8 b14, UInt8 b15) {
  return CFUUIDCreateFromUUIDBytes(alloc, bytesOf(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15));
}

// Repeated calls with the same bytes return the same pointer. The object is immortal, so retaining
// or releasing it changes nothing.
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4,
                                         UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11,
                                         UInt8 b12, UInt8 b13, UInt8 b14, UInt8 b15) {
  static std::mutex mutex;
  static auto* table = new std::map<std::array<UInt8, 16>, CFUUIDRef>();
  CFUUIDBytes bytes = bytesOf(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15);
  std::array<UInt8, 16> key;
  std::memcpy(key.data(), &bytes, 16);
  // Covers the search and the insertion, so that one value cannot get two objects.
  std::lock_guard<std::mutex> lock(mutex);
  auto found = table->find(key);
  if (found != table->end()) return found->second;
  CFUUIDRef uuid = new __CFUUID(&kUUIDClass, bytes, true);
  table->emplace(key, uuid);
  return uuid;
}

// A null or foreign object yields sixteen zero bytes, which cannot be told apart from a UUID that
// is all zeros.
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  if (!cfIsA(uuid, kCFTypeIDUUID)) return CFUUIDBytes{};
  return uuid->bytes;
}

CFStringRef CFUUIDCreateString(CFAllocatorRef alloc, CFUUIDRef uuid) {
  if (!cfIsA(uuid, kCFTypeIDUUID)) return nullptr;
  const UInt8* b = &uuid->bytes.byte0;
  // 32 hex digits, four hyphens and the closing NUL.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return CFStringCreateWithCString(alloc, text, kCFStringEncodingUTF8);
}

// Accepts only the 36-character hyphenated form, in either letter case, and returns null for
// anything else, including an object that is not a string.
CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef alloc, CFStringRef uuidStr) {
  const char* text = CFStringGetCStringPtr(uuidStr, kCFStringEncodingUTF8);
  if (!text || std::strlen(text) != 36) return nullptr;
  UInt8 b[16];
  size_t out = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return nullptr;
      ++i;
      continue;
    }
    // The groups between hyphens have even lengths, so a pair never straddles one. The last pair
    // starts at 34, which keeps i + 1 inside the text, and the 32 digits fill b exactly. "4F"
    // gives 4 * 16 + 15 = 79.
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    b[out++] = static_cast<UInt8>(hi * 16 + lo);
    i += 2;
  }
  CFUUIDBytes bytes;
  std::memcpy(&bytes, b, 16);
  return CFUUIDCreateFromUUIDBytes(alloc, bytes);
}
