#include "AccessibilityCheck.h"
#include "NotAvailable.h"

bool checkAccessibilityTrusted(bool) { commandNotAvailable("check-accessibility"); }
