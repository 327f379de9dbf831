/*
 * Counts references and routes equality, hashing and destruction through the class pointer in each
 * object's header. The release that takes the count from 1 to 0 runs the class's finalize
 * function, after which the object must not be touched. Null is accepted by every function here.
 */
#include "CFRuntime.h"

#include <cstdint>

const CFAllocatorRef kCFAllocatorDefault = nullptr;

CFTypeRef CFRetain(CFTypeRef cf) {
  if (!cf) return cf;
  auto* header = const_cast<CFObjectHeader*>(cfHeader(cf));
  if (header->retainCount.load(std::memory_order_relaxed) >= 0) {
    header->retainCount.fetch_add(1, std::memory_order_relaxed);
  }
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (!cf) return;
  auto* header = const_cast<CFObjectHeader*>(cfHeader(cf));
  if (header->retainCount.load(std::memory_order_relaxed) < 0) return;
  // acq_rel: the thread that frees must see every write made before the
  // other owners let go.
  if (header->retainCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    header->cls->finalize(cf);
  }
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  if (!cf) return 0;
  int64_t count = cfHeader(cf)->retainCount.load(std::memory_order_relaxed);
  // Immortal objects report a huge count instead of their negative marker.
  return count < 0 ? INT32_MAX : static_cast<CFIndex>(count);
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  if (!a || !b) return false;
  const CFClass* cls = cfHeader(a)->cls;
  // The equal functions cast both arguments unchecked, so only objects sharing one class may reach
  // them.
  if (cls != cfHeader(b)->cls) return false;
  return cls->equal ? cls->equal(a, b) : false;
}

CFHashCode CFHash(CFTypeRef cf) {
  if (!cf) return 0;
  const CFClass* cls = cfHeader(cf)->cls;
  return cls->hash ? cls->hash(cf) : reinterpret_cast<uintptr_t>(cf);
}

CFTypeID CFGetTypeID(CFTypeRef cf) { return cf ? cfHeader(cf)->cls->typeID : 0; }
