#pragma once
// The nine engine commands, in dispatch order, with the typed arguments the
// dispatcher hands them. A command that must end with a code other than 0
// exits the process itself; returning means exit code 0.
#include "DeviceDirectory.h"
#include "MicFeed.h"
#include "DeviceCapture.h"
#include "SystemCapture.h"
#include "AccessibilityCheck.h"
#include "TextInsertion.h"
#include "MediaPause.h"
