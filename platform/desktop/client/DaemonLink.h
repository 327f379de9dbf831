#pragma once
// How the platform calls reach the desktop services daemon. A process that
// finds no daemon at the socket gets the calls' fallback answers (not
// trusted, no event source, no pasteboard), and one line on standard error
// says why, once per socket it never reached, so a user or the hub reading
// it can tell a missing service from a refused permission:
//   desktop services not running: no desktop services at <socket> (<reason>)
#include <string>

#include "Wire.h"

namespace desktop {

// connectToDaemon on the default socket, reporting an absent daemon.
int connectDesktopDaemon();

// callDaemon on the default socket, reporting an absent daemon.
bool callDesktopDaemon(const WireWriter& request, std::string& response, int answerTimeoutMs = kClientTimeoutMs);

}  // namespace desktop
