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
// clipboard tools or their children.
#include <sys/types.h>

#include <string_view>
#include <vector>

namespace desktop {

// The processes of our user that are clipboard tools, or programs one runs
// (as `wl-paste --watch` runs cliphist): one pass over /proc.
std::vector<pid_t> clipboardToolProcesses();

// Whether one of these processes holds the read end of the pipe whose write
// end is fd: the reader makes the pipe, so that is the reader. False when
// none does (an application, a reader that is gone or of another user).
bool readByAny(const std::vector<pid_t>& processes, int fd);

// The program names (as the kernel keeps them, at most 15 bytes) of the
// clipboard tools.
bool isClipboardTool(std::string_view comm);

}  // namespace desktop
