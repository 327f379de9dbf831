// desktop-services: the per-user desktop services daemon.
//
//   desktop-services [--socket PATH] [--test-controls] [--pasteboard-limit BYTES]
//
// --test-controls enables the control requests that tests and demos use
// (trust grants, fail switches, focus registration, listings); a daemon
// without it refuses them, so no program can grant itself trust.
// --pasteboard-limit lowers the pasteboard limit (kMaxPasteboardBytes).
//
// PATH defaults to DESKTOP_SERVICES_SOCKET, else a per-user path (see
// defaultSocketPath); the default folder is made, closed to other users, when
// missing. Once listening it prints "READY <path>" on standard output. SIGTERM
// or SIGINT end it cleanly, removing the socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DesktopServer.h"
#include "FocusKeySink.h"
#include "MemoryPasteboard.h"
#include "TrustTable.h"
#include "Wire.h"

namespace {

int gStopPipe[2] = {-1, -1};

void onStopSignal(int) {
  int saved = errno;
  char c = 1;
  (void)!write(gStopPipe[1], &c, 1);
  errno = saved;
}

const char kUsage[] = "usage: desktop-services [--socket PATH] [--test-controls] [--pasteboard-limit BYTES]\n";

bool parseLimit(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || *text == '-') return false;
  if (value > desktop::kMaxPasteboardBytes) return false;
  out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath;
  desktop::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socketPath = argv[++i];
    } else if (arg == "--test-controls") {
      options.testControls = true;
    } else if (arg == "--pasteboard-limit" && i + 1 < argc && parseLimit(argv[i + 1], options.pasteboardLimit)) {
      ++i;
    } else {
      std::fputs(kUsage, stderr);
      return 1;
    }
  }
  if (socketPath.empty()) {
    socketPath = desktop::defaultSocketPath();
    const char* env = std::getenv("DESKTOP_SERVICES_SOCKET");
    if (!env || !*env) {
      // Our own default folder: make it private; an existing one is checked
      // by listenOn like any other.
      std::string folder = socketPath.substr(0, socketPath.rfind('/'));
      if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "desktop-services: cannot make %s: %s\n", folder.c_str(), std::strerror(errno));
        return 1;
      }
    }
  }

  if (pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa{};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  desktop::MemoryPasteboard pasteboard;
  desktop::FocusKeySink keys;
  desktop::TrustTable trust;
  desktop::DesktopServer server({&pasteboard, &keys, &trust, &keys}, options);
  std::string error;
  if (!server.listenOn(socketPath, error)) {
    std::fprintf(stderr, "desktop-services: %s\n", error.c_str());
    return 1;
  }
  std::printf("READY %s\n", socketPath.c_str());
  std::fflush(stdout);
  server.run(gStopPipe[0]);
  return 0;
}
