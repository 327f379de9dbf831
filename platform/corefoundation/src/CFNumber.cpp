// Numbers keep either a 64-bit integer or a 64-bit float; Booleans are two
// immortal objects.
#include "CFRuntime.h"

#include <cmath>
#include <cstring>
#include <limits>

// isFloat says which member holds the value; creation sets the other to 0.
struct __CFNumber : CFObjectHeader {
  bool isFloat;
  int64_t integer;
  double real;
  __CFNumber(const CFClass* c, bool f, int64_t i, double r) : CFObjectHeader(c), isFloat(f), integer(i), real(r) {}
};

struct __CFBoolean : CFObjectHeader {
  bool value;
  __CFBoolean(const CFClass* c, bool v) : CFObjectHeader(c, true), value(v) {}
};

namespace {

void finalizeNumber(CFTypeRef cf) { delete static_cast<const __CFNumber*>(cf); }
double asDouble(const __CFNumber* n) { return n->isFloat ? n->real : static_cast<double>(n->integer); }
// Two integers compare exactly in 64 bits. If either side is a float both are compared as doubles,
// so integer 3 equals 3.0.
bool equalNumbers(CFTypeRef a, CFTypeRef b) {
  auto* x = static_cast<const __CFNumber*>(a);
  auto* y = static_cast<const __CFNumber*>(b);
  if (!x->isFloat && !y->isFloat) return x->integer == y->integer;
  return asDouble(x) == asDouble(y);
}
// A float is cut to its whole part so that 3.0 hashes like integer 3, because values that compare
// equal must hash alike.
CFHashCode hashNumber(CFTypeRef cf) {
  auto* n = static_cast<const __CFNumber*>(cf);
  return n->isFloat ? static_cast<CFHashCode>(n->real) : static_cast<CFHashCode>(n->integer);
}
const CFClass kNumberClass = {kCFTypeIDNumber, "CFNumber", finalizeNumber, equalNumbers, hashNumber};

void finalizeNothing(CFTypeRef) {}
// With no equal or hash function, CFEqual and CFHash fall back to the object's address, which is
// enough with one object per truth value.
const CFClass kBooleanClass = {kCFTypeIDBoolean, "CFBoolean", finalizeNothing, nullptr, nullptr};
const __CFBoolean kTrueObject(&kBooleanClass, true);
const __CFBoolean kFalseObject(&kBooleanClass, false);

bool isFloatType(CFNumberType t) {
  return t == kCFNumberFloat32Type || t == kCFNumberFloat64Type || t == kCFNumberFloatType ||
         t == kCFNumberDoubleType;
}

// Writes the narrowed value in either case and reports whether it survived. For 300 as int8_t it
// stores 44 and returns false, since 44 is not 300.
template <typename T>
bool storeInteger(int64_t v, void* out) {
  T t = static_cast<T>(v);
  std::memcpy(out, &t, sizeof t);
  return static_cast<int64_t>(t) == v;
}

}  // namespace

const CFBooleanRef kCFBooleanTrue = &kTrueObject;
const CFBooleanRef kCFBooleanFalse = &kFalseObject;

CFTypeID CFBooleanGetTypeID(void) { return kCFTypeIDBoolean; }
Boolean CFBooleanGetValue(CFBooleanRef boolean) { return cfIsA(boolean, kCFTypeIDBoolean) && boolean->value; }

CFTypeID CFNumberGetTypeID(void) { return kCFTypeIDNumber; }

// theType decides how many bytes are read from valuePtr, so it must match the caller's variable.
// memcpy lets that pointer be unaligned. A null pointer or a type without a case gives null;
// otherwise the caller owns one reference.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
  if (!valuePtr) return nullptr;
  switch (theType) {
    case kCFNumberSInt8Type: {
      int8_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      return new __CFNumber(&kNumberClass, false, v, 0);
    }
    case kCFNumberSInt16Type: {
      int16_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      return new __CFNumber(&kNumberClass, false, v, 0);
    }
    case kCFNumberSInt32Type:
    case kCFNumberIntType: {
      int32_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      return new __CFNumber(&kNumberClass, false, v, 0);
    }
    // These types all read eight bytes, so the caller's long or CFIndex must be 64 bits wide.
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType: {
      int64_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      return new __CFNumber(&kNumberClass, false, v, 0);
    }
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: {
      float v;
      std::memcpy(&v, valuePtr, sizeof v);
      return new __CFNumber(&kNumberClass, true, 0, v);
    }
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: {
      double v;
      std::memcpy(&v, valuePtr, sizeof v);
      return new __CFNumber(&kNumberClass, true, 0, v);
    }
  }
  return nullptr;
}

Boolean CFNumberIsFloatType(CFNumberRef number) { return cfIsA(number, kCFTypeIDNumber) && number->isFloat; }

// True means the stored value equals the number exactly. False can still leave a rounded or
// truncated value in valuePtr; only the early returns leave it untouched.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
  if (!cfIsA(number, kCFTypeIDNumber) || !valuePtr) return false;
  if (isFloatType(theType)) {
    double d = asDouble(number);
    if (theType == kCFNumberFloat32Type || theType == kCFNumberFloatType) {
      float f = static_cast<float>(d);
      std::memcpy(valuePtr, &f, sizeof f);
      // 0.5 survives the trip through float, but 0.1 does not and returns false. NaN needs its own
      // test because it never equals itself.
      return std::isnan(d) || static_cast<double>(f) == d;
    }
    std::memcpy(valuePtr, &d, sizeof d);
    // Integers beyond 2^53 may not fit a double: 9007199254740993 is stored as 9007199254740992
    // and returns false.
    return number->isFloat || static_cast<int64_t>(d) == number->integer;
  }
  int64_t v = number->integer;
  bool exact = true;
  if (number->isFloat) {
    double d = number->real;
    // The limits are -2^63, included, and 2^63, excluded. Writing the test as a negation also
    // turns NaN away, since its comparisons are all false. The cast below is undefined outside
    // this range.
    if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) return false;
    v = static_cast<int64_t>(d);
    // 2.5 is stored as 2 and reported as inexact.
    exact = static_cast<double>(v) == d;
  }
  bool fits;
  switch (theType) {
    case kCFNumberSInt8Type: fits = storeInteger<int8_t>(v, valuePtr); break;
    case kCFNumberSInt16Type: fits = storeInteger<int16_t>(v, valuePtr); break;
    case kCFNumberSInt32Type:
    case kCFNumberIntType: fits = storeInteger<int32_t>(v, valuePtr); break;
    default: fits = storeInteger<int64_t>(v, valuePtr); break;
  }
  return fits && exact;
}
