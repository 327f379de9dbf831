#include "SystemCapture.h"
#include "NotAvailable.h"

void runCaptureSystem(double, uint32_t, std::optional<int32_t>, bool) { commandNotAvailable("capture-system"); }
