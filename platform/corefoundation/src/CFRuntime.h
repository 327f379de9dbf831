#pragma once
// The object header every value begins with, and the per-type operations.
#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <cstdint>

struct CFClass {
  CFTypeID typeID;
  const char* name;
  void (*finalize)(CFTypeRef cf);                    // frees the object
  bool (*equal)(CFTypeRef a, CFTypeRef b);           // both of this class
  CFHashCode (*hash)(CFTypeRef cf);
};

// A retain count below zero marks an immortal object (constants): retain and
// release leave it alone.
struct CFObjectHeader {
  const CFClass* cls;
  std::atomic<int64_t> retainCount;

  explicit CFObjectHeader(const CFClass* c, bool immortal = false) : cls(c), retainCount(immortal ? -1 : 1) {}
};

enum : CFTypeID {
  kCFTypeIDString = 7,
  kCFTypeIDUUID = 29,
  kCFTypeIDNumber = 22,
  kCFTypeIDBoolean = 21,
  kCFTypeIDData = 20,
  kCFTypeIDArray = 19,
  kCFTypeIDDictionary = 18,
};

inline const CFObjectHeader* cfHeader(CFTypeRef cf) { return static_cast<const CFObjectHeader*>(cf); }
inline bool cfIsA(CFTypeRef cf, CFTypeID id) { return cf && cfHeader(cf)->cls->typeID == id; }
