#pragma once
// The X11 backend's opener: the display of DISPLAY, its CLIPBOARD selection
// as the pasteboard (X11Pasteboard), key events through XTest (X11KeySink),
// every program trusted while XTest answers.
#include <memory>
#include <string>

#include "backend/Backend.h"

namespace desktop {

// Null, with error set, when DISPLAY is not set or no display answers.
std::unique_ptr<Backend> openX11(std::string& error);

}  // namespace desktop
