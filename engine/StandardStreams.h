#pragma once
// The engine's standard streams: keeping descriptors 0-2 out of the hands of
// the platform libraries, and writing results to standard output with one
// rule for every command about what a failed write means.
#include <cstdint>
#include <string>
#include <string_view>

// Exit code of a command whose standard output failed for another reason
// than its reader going away (a full disk, an I/O error, a closed descriptor).
inline constexpr int kStdoutFailedExitCode = 74;

// Gives each of descriptors 0, 1 and 2 that is closed a placeholder on which
// I/O fails as on a closed descriptor (EBADF): /dev/null opened for writing
// only on 0, for reading only on 1 and 2. Without it the next socket or
// descriptor that a platform library makes would become a standard stream,
// and PCM or status lines would go into the audio server's connection.
// Call first in main, before any other thread or descriptor exists.
void reserveStandardStreams();

enum class StdoutWrite {
  complete,
  readerGone,  // EPIPE (SIGPIPE is ignored), or a write that took nothing
  failed,      // any other error; its errno is reported through *error
};

// Writes all count bytes to descriptor 1, continuing short writes and
// retrying EINTR. Blocks while the pipe is full; never buffers or drops.
StdoutWrite writeAllToStdout(const void* bytes, int64_t count, int* error);

// The line (without line feed) that reports a failed standard output:
// "stdout write failed: errno=<number> <description>".
std::string stdoutFailureLine(int error);

// Ends the process after a write that did not complete: quietly with code 0
// when the reader has gone, else with the failure line on standard error and
// kStdoutFailedExitCode.
[[noreturn]] void exitAfterStdoutWrite(StdoutWrite outcome, int error);

// writeAllToStdout, ending the process as exitAfterStdoutWrite says when the
// write does not complete.
void writeAllStdout(const void* bytes, int64_t count);

// A command's one result: the text and a line feed, through writeAllStdout.
// The text is written whole, NUL characters included.
void writeResultLine(std::string_view text);
