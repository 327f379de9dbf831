#include "DeviceDirectory.h"
#include "NotAvailable.h"

void runListDevices() { commandNotAvailable("list-devices"); }
void runGetDefaultInput() { commandNotAvailable("get-default-input"); }
void runSetDefaultInput(const std::optional<std::string>&) { commandNotAvailable("set-default-input"); }
