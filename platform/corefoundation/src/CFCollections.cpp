// Arrays and dictionaries. Both retain what they hold; dictionaries keep
// insertion order and find keys with CFEqual, which suits the small
// descriptions these programs pass around.
#include "CFRuntime.h"

#include <utility>
#include <vector>

// Mutable and immutable arrays are this one type; only the pointer's constness differs. Each
// element stands for one reference that the array owns.
struct __CFArray : CFObjectHeader {
  std::vector<CFTypeRef> values;
  explicit __CFArray(const CFClass* c) : CFObjectHeader(c) {}
};

// Each pair owns one reference to its key and one to its value. Keys stay unique under CFEqual
// because CFDictionarySetValue is the only place that adds entries.
struct __CFDictionary : CFObjectHeader {
  std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
  explicit __CFDictionary(const CFClass* c) : CFObjectHeader(c) {}
};

namespace {

void finalizeArray(CFTypeRef cf) {
  auto* array = static_cast<const __CFArray*>(cf);
  for (CFTypeRef v : array->values) CFRelease(v);
  // The pointer has the concrete type, so delete also destroys the vector.
  delete array;
}
// Order counts: [1, 2] and [2, 1] differ. The casts are unchecked, so both arguments must already
// be known to be arrays.
bool equalArrays(CFTypeRef a, CFTypeRef b) {
  auto& x = static_cast<const __CFArray*>(a)->values;
  auto& y = static_cast<const __CFArray*>(b)->values;
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (!CFEqual(x[i], y[i])) return false;
  return true;
}
const CFClass kArrayClass = {kCFTypeIDArray, "CFArray", finalizeArray, equalArrays, nullptr};

void finalizeDictionary(CFTypeRef cf) {
  auto* dict = static_cast<const __CFDictionary*>(cf);
  for (auto& [k, v] : dict->entries) {
    CFRelease(k);
    CFRelease(v);
  }
  delete dict;
}
// Order does not count. With equal sizes and unique keys, looking up x's keys in y is enough; no
// second pass from y to x is needed.
bool equalDictionaries(CFTypeRef a, CFTypeRef b) {
  auto* x = static_cast<const __CFDictionary*>(a);
  auto* y = static_cast<const __CFDictionary*>(b);
  if (x->entries.size() != y->entries.size()) return false;
  for (auto& [k, v] : x->entries)
    if (!CFEqual(v, CFDictionaryGetValue(y, k))) return false;
  return true;
}
const CFClass kDictionaryClass = {kCFTypeIDDictionary, "CFDictionary", finalizeDictionary, equalDictionaries, nullptr};

}  // namespace

// Nothing here reads these tables. The create functions ignore the callbacks they are given, even
// null, and retain and compare through the CF calls.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, nullptr, nullptr, nullptr, nullptr};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, nullptr, nullptr, nullptr, nullptr, nullptr};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, nullptr, nullptr, nullptr, nullptr};

CFTypeID CFArrayGetTypeID(void) { return kCFTypeIDArray; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues, const CFArrayCallBacks*) {
  // Null values are accepted with a count of zero, which makes an empty array.
  if (numValues < 0 || (!values && numValues > 0)) return nullptr;
  auto* array = new __CFArray(&kArrayClass);
  for (CFIndex i = 0; i < numValues; ++i) array->values.push_back(CFRetain(values[i]));
  return array;
}

// The capacity is ignored and sets no limit; the vector grows as needed.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks*) {
  return new __CFArray(&kArrayClass);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  return cfIsA(array, kCFTypeIDArray) ? static_cast<CFIndex>(array->values.size()) : 0;
}

// The result is borrowed: retain it if it must outlive the array or its place there. An index of
// -1 or equal to the count gives null.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex idx) {
  if (!cfIsA(array, kCFTypeIDArray) || idx < 0 || idx >= static_cast<CFIndex>(array->values.size())) return nullptr;
  return array->values[static_cast<size_t>(idx)];
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
  if (!cfIsA(array, kCFTypeIDArray)) return;
  array->values.push_back(CFRetain(value));
}

CFTypeID CFDictionaryGetTypeID(void) { return kCFTypeIDDictionary; }

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) {
  return new __CFDictionary(&kDictionaryClass);
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef alloc, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  if (numValues < 0 || ((!keys || !values) && numValues > 0)) return nullptr;
  CFMutableDictionaryRef dict = CFDictionaryCreateMutable(alloc, numValues, keyCallBacks, valueCallBacks);
  // Adding through CFDictionarySetValue settles duplicates: keys a, b, a with values 1, 2, 3 give
  // a=3, b=2 and a count of 2. A null key is skipped.
  for (CFIndex i = 0; i < numValues; ++i) CFDictionarySetValue(dict, keys[i], values[i]);
  return dict;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
  return cfIsA(dict, kCFTypeIDDictionary) ? static_cast<CFIndex>(dict->entries.size()) : 0;
}

// Searches from the front, so the cost grows with the number of entries. The value returned is
// borrowed from the dictionary.
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
  if (!cfIsA(dict, kCFTypeIDDictionary)) return nullptr;
  for (auto& [k, v] : dict->entries)
    if (CFEqual(k, key)) return v;
  return nullptr;
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
  if (!cfIsA(dict, kCFTypeIDDictionary) || !key) return;
  // Retain before the release below: when the same object is set again and the dictionary holds
  // its last reference, the other order would free it.
  CFRetain(value);
  for (auto& entry : dict->entries) {
    if (CFEqual(entry.first, key)) {
      CFRelease(entry.second);
      // The stored key object and its position stay; the equal key passed in is not retained.
      entry.second = value;
      return;
    }
  }
  // The value already gained its reference above, so only the key is retained here.
  dict->entries.emplace_back(CFRetain(key), value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void* key) {
  if (!cfIsA(dict, kCFTypeIDDictionary)) return;
  for (auto it = dict->entries.begin(); it != dict->entries.end(); ++it) {
    if (CFEqual(it->first, key)) {
      CFRelease(it->first);
      CFRelease(it->second);
      dict->entries.erase(it);
      // erase invalidates the iterator, so the loop must not go on; unique keys mean there is no
      // second match to find.
      return;
    }
  }
}

// Each non-null array needs room for CFDictionaryGetCount entries. Equal indexes belong together,
// and the pointers are borrowed, not retained.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void** keys, const void** values) {
  if (!cfIsA(dict, kCFTypeIDDictionary)) return;
  size_t i = 0;
  for (auto& [k, v] : dict->entries) {
    if (keys) keys[i] = k;
    if (values) values[i] = v;
    ++i;
  }
}
