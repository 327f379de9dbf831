/*
 * Asks macOS for this process's accessibility status, by plain query or with an options dictionary
 * that requests the prompt.
 */
#include "AccessibilityCheck.h"

#include <ApplicationServices/ApplicationServices.h>
#include <CoreFoundation/CFSupport.h>

bool checkAccessibilityTrusted(bool prompt) {
  if (!prompt) return AXIsProcessTrusted();
  const void* keys[] = {kAXTrustedCheckOptionPrompt};
  const void* values[] = {kCFBooleanTrue};
  CFOwned<CFDictionaryRef> options(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                      &kCFTypeDictionaryKeyCallBacks,
                                                      &kCFTypeDictionaryValueCallBacks));
  // The prompt runs asynchronously, so this returns the current status without waiting for the
  // user.
  return AXIsProcessTrustedWithOptions(options.get());
}
