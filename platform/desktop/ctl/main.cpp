// desktop-ctl: inspects and steers a desktop services daemon, for tests and
// demos. See docs/desktop-services.md for the commands.
#include <AppKit/NSPasteboard.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DesktopProtocol.h"
#include "FocusRecorder.h"
#include "JsonText.h"
#include "Wire.h"

using namespace desktop;

namespace {

const char kUsage[] =
    "usage: desktop-ctl [--socket PATH] COMMAND\n"
    "  ping\n"
    "  text-route\n"
    "  trust grant|revoke PROGRAM      trust list\n"
    "  prompts\n"
    "  pasteboard-read | pasteboard-text | pasteboard-clear\n"
    "  pasteboard-write [--append] [--item] TYPE=TEXT|TYPE=@FILE ... [--item ...]\n"
    "  fail-events|fail-pasteboard-read|fail-pasteboard-write on|off\n"
    "  focus-recorder --log FILE [--write-after-paste TEXT] [--write-delay-ms MS]\n";

int usage() {
  // Bad arguments exit with 2, which lets scripts tell them from a failed request, which exits
  // with 1.
  std::fputs(kUsage, stderr);
  return 2;
}

int unreachable() {
  std::fprintf(stderr, "desktop-ctl: no desktop-services answers on %s\n", defaultSocketPath().c_str());
  return 1;
}

// Sends a control request; on success `in` reads the answer's fields.
int control(const WireWriter& request, std::string& response) {
  if (!callDaemon(defaultSocketPath(), request, response)) return unreachable();
  if (response[0] != kStatusOk) {
    std::fprintf(stderr, "desktop-ctl: request refused (control requests need desktop-services --test-controls)\n");
    return 1;
  }
  // Drops the status byte so that a WireReader over the response starts at the first field.
  response.erase(0, 1);
  return 0;
}

int trust(const std::vector<std::string>& args) {
  std::string response;
  if (args.size() == 2 && args[1] == "list") {
    if (int rc = control(WireWriter(kTrustList), response)) return rc;
    WireReader in(response);
    // The answer is a count followed by path and flag pairs. The loop also ends when the reader
    // runs out of data, so a count larger than the answer does not keep it going.
    for (std::uint32_t n = in.u32(), i = 0; i < n && in.ok(); ++i) {
      std::string path = in.str();
      bool granted = in.u8() != 0;
      std::printf("%s %s\n", granted ? "granted" : "revoked", path.c_str());
    }
    return 0;
  }
  // args[0] is the command word itself, so a full grant or revoke has three entries.
  if (args.size() != 3 || (args[1] != "grant" && args[1] != "revoke")) return usage();
  WireWriter request(kTrustSet);
  request.str(args[2]);
  request.u8(args[1] == "grant" ? 1 : 0);
  return control(request, response);
}

// The text route's state and the daemon's line about the last dictation.
int textRoute() {
  std::string response;
  if (!callDaemon(defaultSocketPath(), WireWriter(kTextRouteState), response)) return unreachable();
  if (response[0] == kStatusUnsupported) {
    std::printf("input method: none (this backend has no text route: dictations are pasted)\n");
    return 0;
  }
  if (response[0] != kStatusOk) return unreachable();
  WireReader in(std::string_view(response).substr(1));
  std::string state = in.str();
  std::string last = in.str();
  if (!in.ok()) return unreachable();
  std::printf("input method: %s\n", state.c_str());
  if (!last.empty()) std::printf("last dictation: %s\n", last.c_str());
  return 0;
}

int prompts() {
  std::string response;
  if (int rc = control(WireWriter(kPrompts), response)) return rc;
  WireReader in(response);
  for (std::uint32_t n = in.u32(), i = 0; i < n && in.ok(); ++i) {
    std::string path = in.str();
    std::int64_t when = in.i64();
    // The daemon stamps prompts in nanoseconds of CLOCK_REALTIME; this prints milliseconds since
    // the epoch, so 1,500,000,000 becomes 1500.
    std::printf("%lld %s\n", static_cast<long long>(when / 1000000), path.c_str());
  }
  return 0;
}

int pasteboardRead() {
  NSPasteboard* pasteboard = NSPasteboard::generalPasteboard();
  long before = pasteboard->changeCount();
  // A negative count is taken as no daemon answering, which keeps that case apart from a read that
  // the daemon refuses.
  if (before < 0) return unreachable();
  std::optional<std::vector<NSPasteboardItem>> read = pasteboard->pasteboardItems();
  if (!read) {
    std::fprintf(stderr, "desktop-ctl: the pasteboard could not be read\n");
    return 1;
  }
  const std::vector<NSPasteboardItem>& items = *read;
  std::printf("{\"changeCount\":%ld,\"items\":[", pasteboard->changeCount());
  // Each item becomes an object from type to hexadecimal data, so bytes that are not text survive:
  // an entry of type T holding "hi" prints as {"T":"6869"}.
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::fputs(i ? ",{" : "{", stdout);
    const auto& entries = items[i].entries();
    for (std::size_t t = 0; t < entries.size(); ++t) {
      std::printf("%s%s:\"", t ? "," : "", jsonString(entries[t].first).c_str());
      writeHex(entries[t].second, stdout);
      std::fputc('"', stdout);
    }
    std::fputc('}', stdout);
  }
  std::fputs("]}\n", stdout);
  return 0;
}

int pasteboardText() {
  NSPasteboard* pasteboard = NSPasteboard::generalPasteboard();
  if (pasteboard->changeCount() < 0) return unreachable();
  std::optional<std::string> text = pasteboard->stringForType(NSPasteboardTypeString);
  // No plain text on the pasteboard gives exit code 1 and no message; an empty text still
  // succeeds.
  if (!text) return 1;
  // Written by length, so embedded zero bytes are kept, and no newline is added to the text.
  std::fwrite(text->data(), 1, text->size(), stdout);
  return 0;
}

bool readFile(const std::string& path, std::string& out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  out.clear();
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), file)) > 0) out.append(buf, n);
  // fread returns 0 both at the end and on an error; only ferror tells a complete file from a
  // broken read.
  bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

// Parses all arguments before touching the pasteboard, so a malformed pair or an unreadable file
// leaves its contents as they were. With the command word alone there are no items, which is how
// pasteboard-clear uses it.
int pasteboardWrite(const std::vector<std::string>& args) {
  std::vector<NSPasteboardItem> items;
  bool append = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Accepted only as the first argument; anywhere else it has no equals sign and ends in the
    // usage text.
    if (args[i] == "--append" && i == 1) {
      append = true;
      continue;
    }
    if (args[i] == "--item") {
      // Starts a new item that the following pairs fill: "A=1 B=2 --item A=3" gives one item with
      // two types and a second with one.
      items.emplace_back();
      continue;
    }
    // Splits at the first equals sign, so the text may contain more of them: "A=x=y" stores "x=y"
    // under A. An empty type is rejected.
    std::size_t eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) return usage();
    std::string type = args[i].substr(0, eq);
    std::string value = args[i].substr(eq + 1);
    if (!value.empty() && value[0] == '@') {
      // substr makes a separate copy of the path, which is why value can serve as the output at
      // the same time.
      if (!readFile(value.substr(1), value)) {
        // Skips the equals sign and the @ to show just the file name.
        std::fprintf(stderr, "desktop-ctl: cannot read %s\n", args[i].c_str() + eq + 2);
        return 1;
      }
    }
    // Pairs given before any --item go into a first item opened here.
    if (items.empty()) items.emplace_back();
    items.back().setStringForType(value, type);
  }
  NSPasteboard* pasteboard = NSPasteboard::generalPasteboard();
  // Without --append the old contents are cleared first, and a failed clear skips the write. An
  // empty item list skips writeObjects, since the clear was the whole job.
  if ((append || pasteboard->clearContents() >= 0) && (items.empty() || pasteboard->writeObjects(items))) return 0;
  // Asked only after a failure, to choose between a daemon that does not answer and one that
  // refused.
  if (pasteboard->changeCount() < 0) return unreachable();
  std::fprintf(stderr, "desktop-ctl: the pasteboard refused the write\n");
  return 1;
}

int focusRecorder(const std::vector<std::string>& args) {
  FocusRecorderOptions options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Every option takes a value, so an option in last place is an error; the branches below can
    // then step to the next argument without a bounds check.
    if (i + 1 >= args.size()) return usage();
    if (args[i] == "--log") options.logPath = args[++i];
    else if (args[i] == "--write-after-paste") options.writeAfterPaste = args[++i];
    else if (args[i] == "--write-delay-ms") options.writeDelayMs = std::atoi(args[++i].c_str());
    else return usage();
  }
  if (options.logPath.empty()) return usage();
  return runFocusRecorder(options);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--socket") {
    // The client library finds the daemon through the environment.
    setenv("DESKTOP_SERVICES_SOCKET", args[1].c_str(), 1);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  const std::string& command = args[0];
  std::string response;
  if (command == "ping") return control(WireWriter(kPing), response);
  if (command == "text-route") return textRoute();
  if (command == "trust") return trust(args);
  if (command == "prompts") return prompts();
  if (command == "pasteboard-read") return pasteboardRead();
  if (command == "pasteboard-text") return pasteboardText();
  if (command == "pasteboard-clear") return pasteboardWrite({command});
  if (command == "pasteboard-write") return pasteboardWrite(args);
  const std::pair<const char*, FailSwitch> switches[] = {{"fail-events", kFailEvents},
                                                          {"fail-pasteboard-read", kFailPasteboardRead},
                                                          {"fail-pasteboard-write", kFailPasteboardWrite}};
  for (const auto& [name, which] : switches) {
    if (command == name && args.size() == 2 && (args[1] == "on" || args[1] == "off")) {
      WireWriter request(kSetFailSwitch);
      request.u8(which);
      request.u8(args[1] == "on" ? 1 : 0);
      return control(request, response);
    }
  }
  if (command == "focus-recorder") return focusRecorder(args);
  return usage();
}
