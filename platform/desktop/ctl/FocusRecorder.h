#pragma once
// A stand-in for the application that holds the keyboard focus: it takes the
// focus from the desktop services daemon and writes one JSON line per event
// to its log:
//
//   {"t_ns":T,"key":K,"down":true|false,"flags":F}   each key event; T is the
//       daemon's CLOCK_MONOTONIC time when the event was posted
//   {"t_ns":T,"paste":"text"|null}                   on Command-V key-down it
//       reads the pasteboard's plain text, as an application pasting would
//   {"t_ns":T,"wrote":"text","changeCount":N}        its own pasteboard write
//
// With writeAfterPaste set, it replaces the pasteboard's contents with that
// text writeDelayMs after the first paste, the way a clipboard manager might.
#include <optional>
#include <string>

struct FocusRecorderOptions {
  std::string logPath;
  std::optional<std::string> writeAfterPaste;
  int writeDelayMs = 100;
};

// Prints "READY" on standard output once it holds the focus; runs until the
// daemon goes away. Returns the process exit code.
int runFocusRecorder(const FocusRecorderOptions& options);
