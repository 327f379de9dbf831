#pragma once
// An addition of this platform beside the pasteboard and the key events:
// text put straight into the focused application's text field by the
// desktop itself (on wlroots compositors, the daemon as the seat's input
// method), with no clipboard and no paste key, so whatever the layout and
// whatever key the application pastes with.
#include <string>

#define DESKTOP_SERVICES_EXPORT __attribute__((visibility("default")))

enum class DirectTextResult {
  // Nothing was inserted: the desktop has no such route, or not now (no text
  // field of the focused application takes input, another input method holds
  // the seat, the daemon cannot be reached). Paste instead.
  unavailable,
  // The focused text field took the text: the compositor handed it on while
  // the field was active and, where the application tells its text, that
  // text shows it.
  inserted,
  // Handed on, but not seen taken within the time: it may still arrive, or
  // never. Pasting now could insert it twice.
  notConfirmed,
};

// Asks the desktop to insert the text at the cursor of the focused text
// field, waiting up to timeoutMs for it to be taken.
DESKTOP_SERVICES_EXPORT DirectTextResult insertTextDirectly(const std::string& text, int timeoutMs);
