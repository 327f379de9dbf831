#pragma once
// Accessibility trust: whether this program may drive other applications
// (post them key events). The desktop services daemon decides, per executable
// path of the asking process; a program it cannot reach is not trusted.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CGBase.h>

// Key of the options dictionary; with the value kCFBooleanTrue, a program that
// is not trusted makes the system ask the user (the daemon records the
// request). The answer is always the current state.
CG_EXTERN const CFStringRef kAXTrustedCheckOptionPrompt;

CG_EXTERN Boolean AXIsProcessTrusted(void);
// options may be null, which is the same as AXIsProcessTrusted.
CG_EXTERN Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options);
