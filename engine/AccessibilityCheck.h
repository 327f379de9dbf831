#pragma once

// Whether this process may post keyboard events to other applications;
// with prompt, the system also asks the user for the permission.
bool checkAccessibilityTrusted(bool prompt);
