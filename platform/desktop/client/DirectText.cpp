#include <DesktopServices/DirectText.h>

#include <algorithm>

#include "DaemonLink.h"
#include "DesktopProtocol.h"
#include "Wire.h"

using namespace desktop;

DirectTextResult insertTextDirectly(const std::string& text, int timeoutMs) {
  if (text.empty() || text.size() > kMaxDirectTextBytes) return DirectTextResult::unavailable;
  timeoutMs = std::clamp(timeoutMs, 0, static_cast<int>(kMaxAwaitFetchMs));
  WireWriter request(kTextInsert);
  request.str(text);
  request.u32(static_cast<std::uint32_t>(timeoutMs));
  std::string response;
  // Unreachable or silent: nothing is known to be inserted and the paste
  // must serve. The daemon answers by the deadline; the margin is for a
  // loaded machine.
  if (!callDesktopDaemon(request, response, timeoutMs + kClientTimeoutMs) ||
      static_cast<std::uint8_t>(response[0]) != kStatusOk) {
    return DirectTextResult::unavailable;
  }
  WireReader in(std::string_view(response).substr(1));
  std::uint8_t outcome = in.u8();
  if (!in.ok()) return DirectTextResult::unavailable;
  switch (outcome) {
    case kTextInserted: return DirectTextResult::inserted;
    case kTextNotConfirmed: return DirectTextResult::notConfirmed;
    default: return DirectTextResult::unavailable;
  }
}
