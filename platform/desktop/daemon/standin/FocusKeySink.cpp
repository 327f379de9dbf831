/*
 * Turns a posted key into one timestamped wire frame and hands it to the focused client's
 * callback, or drops it when there is none.
 */
#include "FocusKeySink.h"

#include <time.h>

#include "DesktopProtocol.h"
#include "Wire.h"

namespace desktop {

void FocusKeySink::post(std::uint16_t keyCode, bool down, std::uint64_t flags) {
  if (!deliver_) return;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  WireWriter push(kPushKeyEvent);
  // Monotonic time in nanoseconds: 2 s and 5 ns give 2000000005.
  push.u64(std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec));
  push.u16(keyCode);
  push.u8(down ? 1 : 0);
  push.u64(flags);
  deliver_(push.payload());
}

}  // namespace desktop
