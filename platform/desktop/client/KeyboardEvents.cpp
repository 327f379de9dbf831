// Events and sources are mutable dictionaries of the CoreFoundation stand-in,
// which gives them reference counting and CFRelease for free. A marker entry
// tells the two kinds apart, so a source passed where an event belongs is
// ignored rather than misread.
#include <CoreGraphics/CGEvent.h>

#include "DesktopProtocol.h"
#include "DaemonLink.h"
#include "Wire.h"

using namespace desktop;

namespace {

CFStringRef kindKey() { return CFSTR("CGObjectKind"); }
CFStringRef eventKind() { return CFSTR("CGEvent"); }
CFStringRef sourceKind() { return CFSTR("CGEventSource"); }
CFStringRef keyCodeKey() { return CFSTR("CGKeyCode"); }
CFStringRef keyDownKey() { return CFSTR("CGKeyDown"); }
CFStringRef flagsKey() { return CFSTR("CGEventFlags"); }
CFStringRef stateKey() { return CFSTR("CGEventSourceStateID"); }

// Returns a dictionary the caller owns, already marked with its kind; isKind depends on that
// entry.
CFMutableDictionaryRef makeObject(CFStringRef kind) {
  CFMutableDictionaryRef dict =
      CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  if (dict) CFDictionarySetValue(dict, kindKey(), kind);
  return dict;
}

// The type check comes first because the lookup is valid only on a dictionary. Null and unmarked
// objects are simply not of the kind.
bool isKind(CFTypeRef object, CFStringRef kind) {
  if (!object || CFGetTypeID(object) != CFDictionaryGetTypeID()) return false;
  CFTypeRef value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(object), kindKey());
  return value && CFEqual(value, kind);
}

void setNumber(CFMutableDictionaryRef dict, CFStringRef key, SInt64 value) {
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
  if (!number) return;
  CFDictionarySetValue(dict, key, number);
  // The dictionary's value callbacks retain the number, so the reference from creation is dropped
  // here; keeping it would leak one number per call.
  CFRelease(number);
}

// A missing entry or one that is not a number reads as 0.
SInt64 getNumber(CFDictionaryRef dict, CFStringRef key) {
  SInt64 value = 0;
  CFTypeRef number = CFDictionaryGetValue(dict, key);
  if (number && CFGetTypeID(number) == CFNumberGetTypeID()) {
    CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt64Type, &value);
  }
  return value;
}

}  // namespace

CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID stateID) {
  WireWriter request(kEvSourceCreate);
  request.u32(static_cast<std::uint32_t>(stateID));
  std::string response;
  if (!callDesktopDaemon(request, response) || static_cast<std::uint8_t>(response[0]) != kStatusOk) {
    return nullptr;
  }
  CFMutableDictionaryRef source = makeObject(sourceKind());
  if (source) setNumber(source, stateKey(), stateID);
  return reinterpret_cast<CGEventSourceRef>(source);
}

// A null source is allowed, but a non-null object of another kind gives null. The source is only
// checked: the event neither stores nor retains it. New events start with no flags, and the caller
// releases the result.
CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown) {
  if (source && !isKind(source, sourceKind())) return nullptr;
  CFMutableDictionaryRef event = makeObject(eventKind());
  if (!event) return nullptr;
  setNumber(event, keyCodeKey(), virtualKey);
  CFDictionarySetValue(event, keyDownKey(), keyDown ? kCFBooleanTrue : kCFBooleanFalse);
  setNumber(event, flagsKey(), 0);
  return reinterpret_cast<CGEventRef>(event);
}

void CGEventSetFlags(CGEventRef event, CGEventFlags flags) {
  if (!isKind(event, eventKind())) return;
  // Replaces the whole flag set. The unsigned flags are stored as a signed 64-bit number and cast
  // back on reading, which keeps every bit.
  setNumber(reinterpret_cast<CFMutableDictionaryRef>(event), flagsKey(), static_cast<SInt64>(flags));
}

CGEventFlags CGEventGetFlags(CGEventRef event) {
  if (!isKind(event, eventKind())) return 0;
  return static_cast<CGEventFlags>(getNumber(reinterpret_cast<CFDictionaryRef>(event), flagsKey()));
}

void CGEventPost(CGEventTapLocation tap, CGEventRef event) {
  if (!isKind(event, eventKind())) return;
  auto dict = reinterpret_cast<CFDictionaryRef>(event);
  CFTypeRef down = CFDictionaryGetValue(dict, keyDownKey());
  WireWriter request(kEvPost);
  request.u32(tap);
  request.u16(static_cast<std::uint16_t>(getNumber(dict, keyCodeKey())));
  request.u8(down && CFEqual(down, kCFBooleanTrue) ? 1 : 0);
  request.u64(static_cast<std::uint64_t>(getNumber(dict, flagsKey())));
  std::string response;
  callDesktopDaemon(request, response);
}
