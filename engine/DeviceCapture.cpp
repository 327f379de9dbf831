#include "DeviceCapture.h"
#include "NotAvailable.h"

void runCaptureDevice(const std::optional<std::string>&, double, uint32_t) { commandNotAvailable("capture-device"); }
