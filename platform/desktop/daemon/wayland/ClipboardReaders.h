#pragma once
// Who reads a transfer of our selection, where the compositor only hands us
// the pipe to write into (data-control's send): the processes holding the
// pipe's read end. Clipboard managers read every new selection through
// data-control (copyq, and `wl-paste --watch` with the program it feeds, as
// cliphist runs), some of them again after the paste key went down; such a
// read is not the focused application's paste.
//
// Linux only: the holders are found in /proc (the read end of the same pipe
// in a process of our user), looked for only among the processes that are
// clipboard tools or their children, so a transfer costs one pass over the
// process list.
#include <string_view>

namespace desktop {

// Whether a known clipboard tool (or a program one runs, as `wl-paste
// --watch` runs cliphist) holds the read end of the pipe whose write end is
// fd: the reader makes the pipe, so that is the reader. False when no tool
// does (an application, a reader that is gone or of another user).
bool readByClipboardTool(int fd);

// The program names (as the kernel keeps them, at most 15 bytes) of the
// clipboard tools.
bool isClipboardTool(std::string_view comm);

}  // namespace desktop
