#pragma once
#include <cstdint>
#include <string>

// "type-text": pastes standard input into the focused application through the
// general pasteboard and a synthesised Command-V; once the focused
// application has fetched the text (where the desktop can tell), presses, by
// send mode, Return ("enter") or Command-Return ("cmd_enter"), and puts the
// user's pasteboard back unless somebody wrote to it meanwhile. Prints "OK"
// and returns on success; on failure writes its line to standard error and
// exits (3 not trusted, 4 empty or undecodable text, 5 no Command-V, 6 the
// pasteboard unreadable, 7 the text not written, 8 nothing fetched the text
// in time: it stays on the pasteboard, and the daemon puts the user's
// contents back should the application still fetch it). Whenever the user's
// contents were not put back and nobody wrote newer ones, it says so in a
// warning line, "OK" or not.
void runTypeText(const std::string& sendMode);

// Posts one key press (down, 12 ms, up) at the HID event tap with exactly
// these flags on both events. False when the event source or either event
// cannot be made.
bool postVirtualKey(std::uint16_t keyCode, std::uint64_t flags);
