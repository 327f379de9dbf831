/*
 * Stores an immutable run of bytes behind the shared object header. Creation copies the caller's
 * buffer, so it may be freed afterwards, while the byte pointer handed out stays the object's own
 * and dies with it. The accessors check the class first and answer 0 or null for anything else.
 */
#include "CFRuntime.h"

#include <cstring>
#include <vector>

struct __CFData : CFObjectHeader {
  std::vector<UInt8> bytes;
  __CFData(const CFClass* c, const UInt8* b, size_t n) : CFObjectHeader(c), bytes(b, b + n) {}
};

namespace {
void finalizeData(CFTypeRef cf) { delete static_cast<const __CFData*>(cf); }
bool equalData(CFTypeRef a, CFTypeRef b) {
  return static_cast<const __CFData*>(a)->bytes == static_cast<const __CFData*>(b)->bytes;
}
const CFClass kDataClass = {kCFTypeIDData, "CFData", finalizeData, equalData, nullptr};
}  // namespace

CFTypeID CFDataGetTypeID(void) { return kCFTypeIDData; }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
  if (length < 0 || (!bytes && length > 0)) return nullptr;
  // With null bytes and length 0 the constructor still needs a real address for its empty range.
  static const UInt8 kEmpty = 0;
  return new __CFData(&kDataClass, bytes ? bytes : &kEmpty, static_cast<size_t>(length));
}

CFIndex CFDataGetLength(CFDataRef data) {
  return cfIsA(data, kCFTypeIDData) ? static_cast<CFIndex>(data->bytes.size()) : 0;
}

const UInt8* CFDataGetBytePtr(CFDataRef data) {
  return cfIsA(data, kCFTypeIDData) ? data->bytes.data() : nullptr;
}
