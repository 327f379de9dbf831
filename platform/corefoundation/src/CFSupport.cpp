#include <CoreFoundation/CFSupport.h>

std::string cfStringToUtf8(CFStringRef str) {
  // By length, not up to the first NUL: a name or UID may hold NUL characters.
  if (str == nullptr || CFGetTypeID(str) != CFStringGetTypeID()) return {};
  const CFRange all = CFRangeMake(0, CFStringGetLength(str));
  CFIndex size = 0;
  CFStringGetBytes(str, all, kCFStringEncodingUTF8, 0, false, nullptr, 0, &size);
  std::string text(static_cast<size_t>(size), '\0');
  CFStringGetBytes(str, all, kCFStringEncodingUTF8, 0, false, reinterpret_cast<UInt8*>(text.data()), size, &size);
  text.resize(static_cast<size_t>(size));
  return text;
}

CFStringRef cfStringFromUtf8(const std::string& text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}
