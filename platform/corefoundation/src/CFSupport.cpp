#include <CoreFoundation/CFSupport.h>

std::string cfStringToUtf8(CFStringRef str) {
  const char* text = CFStringGetCStringPtr(str, kCFStringEncodingUTF8);
  return text ? std::string(text) : std::string();
}

CFStringRef cfStringFromUtf8(const std::string& text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}
