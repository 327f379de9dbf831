#include <HIServices/AXIsProcessTrusted.h>

#include "DesktopProtocol.h"
#include "DaemonLink.h"
#include "Wire.h"

using namespace desktop;

const CFStringRef kAXTrustedCheckOptionPrompt = CFSTR("AXTrustedCheckOptionPrompt");

namespace {

Boolean askTrusted(bool prompt) {
  WireWriter request(kAxIsTrusted);
  request.u8(prompt ? 1 : 0);
  std::string response;
  if (!callDesktopDaemon(request, response) || static_cast<std::uint8_t>(response[0]) != kStatusOk) {
    return false;
  }
  WireReader in(std::string_view(response).substr(1));
  std::uint8_t trusted = in.u8();
  return in.ok() && trusted != 0;
}

}  // namespace

Boolean AXIsProcessTrusted(void) { return askTrusted(false); }

Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options) {
  bool prompt = false;
  if (options) {
    CFTypeRef value = CFDictionaryGetValue(options, kAXTrustedCheckOptionPrompt);
    // A missing or non-Boolean option value means no prompt.
    prompt = value && CFGetTypeID(value) == CFBooleanGetTypeID() &&
             CFBooleanGetValue(static_cast<CFBooleanRef>(value));
  }
  return askTrusted(prompt);
}
