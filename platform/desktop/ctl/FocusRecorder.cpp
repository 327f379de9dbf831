/*
 * Registers with the daemon as the focused application, then logs the key events it pushes as JSON
 * lines. A single poll loop drives everything: a readable socket brings the next event, and a poll
 * timeout means a scheduled pasteboard write is due. A Command-V press reads the pasteboard, logs
 * the text and may schedule that write, which happens at most once per run.
 */
#include "FocusRecorder.h"

#include <AppKit/NSPasteboard.h>
#include <CoreGraphics/CGEvent.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "DesktopProtocol.h"
#include "JsonText.h"
#include "Wire.h"

using namespace desktop;

namespace {

constexpr CGKeyCode kKeyV = 9;

std::int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void logLine(std::FILE* log, const std::string& line) {
  std::fputs(line.c_str(), log);
  std::fputc('\n', log);
  std::fflush(log);
}

}  // namespace

int runFocusRecorder(const FocusRecorderOptions& options) {
  std::FILE* log = std::fopen(options.logPath.c_str(), "a");
  if (!log) {
    std::fprintf(stderr, "desktop-ctl: cannot open %s\n", options.logPath.c_str());
    return 1;
  }
  int fd = connectToDaemon(defaultSocketPath());
  WireWriter request(kFocusRegister);
  request.str("focus-recorder");
  std::string response;
  if (fd < 0 || !sendFrame(fd, request.payload(), kClientTimeoutMs) ||
      !recvFrame(fd, response, kClientTimeoutMs, kMaxResponseFrameBytes) || response.empty() || response[0] != kStatusOk) {
    std::fprintf(stderr, "desktop-ctl: cannot take the focus\n");
    return 1;
  }
  std::printf("READY\n");
  // Flushed because stdout is buffered when it goes to a pipe, and a parent process may be waiting
  // for this line.
  std::fflush(stdout);

  NSPasteboard* pasteboard = NSPasteboard::generalPasteboard();
  std::int64_t writeAtNs = -1;
  bool wrote = false;
  for (;;) {
    int timeoutMs = -1;
    if (writeAtNs >= 0) {
      std::int64_t left = writeAtNs - monotonicNs();
      // Rounded up, since a timeout is taken to mean the write is due: 1,500,000 ns left gives 2
      // ms, while rounding down would write early.
      timeoutMs = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
    }
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, timeoutMs);
    if (ready < 0) continue;  // EINTR
    // A finite timeout is set only while a write is scheduled, so writeAfterPaste holds a value
    // here.
    if (ready == 0) {
      pasteboard->clearContents();
      pasteboard->setStringForType(*options.writeAfterPaste, NSPasteboardTypeString);
      logLine(log, "{\"t_ns\":" + std::to_string(monotonicNs()) + ",\"wrote\":" +
                       jsonString(*options.writeAfterPaste) +
                       ",\"changeCount\":" + std::to_string(pasteboard->changeCount()) + "}");
      writeAtNs = -1;
      wrote = true;
      continue;
    }
    std::string push;
    if (!recvFrame(fd, push, kClientTimeoutMs, kMaxResponseFrameBytes)) break;
    WireReader in(push);
    if (in.u8() != kPushKeyEvent) continue;
    std::uint64_t when = in.u64();
    std::uint16_t key = in.u16();
    bool down = in.u8() != 0;
    std::uint64_t flags = in.u64();
    // Checked once after all fields are read; a truncated event is dropped without a log line.
    if (!in.ok()) continue;
    logLine(log, "{\"t_ns\":" + std::to_string(when) + ",\"key\":" + std::to_string(key) +
                     ",\"down\":" + (down ? "true" : "false") + ",\"flags\":" + std::to_string(flags) + "}");
    if (key == kKeyV && down && (flags & kCGEventFlagMaskCommand)) {
      std::optional<std::string> text = pasteboard->stringForType(NSPasteboardTypeString);
      logLine(log, "{\"t_ns\":" + std::to_string(monotonicNs()) + ",\"paste\":" +
                       (text ? jsonString(*text) : std::string("null")) + "}");
      // Later pastes neither postpone a pending write nor start a second one.
      if (options.writeAfterPaste && !wrote && writeAtNs < 0) {
        // Widened before multiplying, because 3000 ms is already 3,000,000,000 ns and would
        // overflow a 32-bit int.
        writeAtNs = monotonicNs() + std::int64_t(options.writeDelayMs) * 1000000;
      }
    }
  }
  close(fd);
  std::fclose(log);
  return 0;
}
