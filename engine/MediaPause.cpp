#include "MediaPause.h"
#include "NotAvailable.h"

void runPauseMedia() { commandNotAvailable("pause-media"); }
