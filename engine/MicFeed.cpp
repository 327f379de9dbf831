#include "MicFeed.h"
#include "NotAvailable.h"

void runPlayMic(const std::optional<std::string>&, double, uint32_t) { commandNotAvailable("play-mic"); }
