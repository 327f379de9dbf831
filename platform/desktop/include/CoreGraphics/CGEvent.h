#pragma once
// Synthesised keyboard events, posted through the desktop services daemon to
// the focused application.
//
// Events and event sources are reference-counted values: release them with
// CFRelease. They are built from the CoreFoundation stand-in's own values, so
// CFRetain, CFRelease and CFEqual work on them; do not rely on what they are
// made of. Every call is thread-safe for distinct objects.
//
// A process that cannot reach the daemon cannot make an event source; an
// event posted then goes nowhere.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CGBase.h>
#include <stdint.h>

typedef struct __CGEvent* CGEventRef;
typedef struct __CGEventSource* CGEventSourceRef;
typedef uint16_t CGKeyCode;
typedef uint64_t CGEventFlags;
typedef int32_t CGEventSourceStateID;
typedef uint32_t CGEventTapLocation;

enum {
  kCGEventSourceStatePrivate = -1,
  kCGEventSourceStateCombinedSessionState = 0,
  kCGEventSourceStateHIDSystemState = 1,
};

enum {
  kCGHIDEventTap = 0,
  kCGSessionEventTap = 1,
  kCGAnnotatedSessionEventTap = 2,
};

enum : uint64_t {
  kCGEventFlagMaskAlphaShift = 0x00010000,
  kCGEventFlagMaskShift = 0x00020000,
  kCGEventFlagMaskControl = 0x00040000,
  kCGEventFlagMaskAlternate = 0x00080000,
  kCGEventFlagMaskCommand = 0x00100000,
};

// Null when the daemon cannot be reached or refuses to make event sources.
CG_EXTERN CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID stateID);
// A key-down (keyDown true) or key-up event; source may be null. Its flags
// start out empty. Null only when memory runs out.
CG_EXTERN CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown);
CG_EXTERN void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
CG_EXTERN CGEventFlags CGEventGetFlags(CGEventRef event);
// Hands the event to the focused application; silently dropped when there is
// none or the daemon cannot be reached.
CG_EXTERN void CGEventPost(CGEventTapLocation tap, CGEventRef event);
