// desktop-services: the per-user desktop services daemon.
//
//   desktop-services [--socket PATH] [--x11 | --stand-in] [--test-controls]
//                    [--pasteboard-limit BYTES]
//
// The backend: --x11 serves the X display of DISPLAY (the CLIPBOARD
// selection, XTest key events) and fails when none answers; --stand-in keeps
// everything in memory; without either, X11 when DISPLAY answers, else the
// stand-in. Which one serves is said on standard error.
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

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DesktopServer.h"
#include "FocusDelivery.h"
#include "FocusKeySink.h"
#include "MemoryPasteboard.h"
#include "TrustTable.h"
#include "Wire.h"
#if ORVANE_DESKTOP_X11
#include <memory>

#include "x11/X11KeySink.h"
#include "x11/X11Pasteboard.h"
#include "x11/X11Session.h"
#include "x11/X11Trust.h"
#endif

namespace {

int gStopPipe[2] = {-1, -1};

void onStopSignal(int) {
  int saved = errno;
  char c = 1;
  (void)!write(gStopPipe[1], &c, 1);
  errno = saved;
}

const char kUsage[] =
    "usage: desktop-services [--socket PATH] [--x11 | --stand-in] [--test-controls] [--pasteboard-limit BYTES]\n";

enum class Backend { automatic, x11, standIn };

#if ORVANE_DESKTOP_X11
std::string gSocketPath;

// The display went away (the session ended): so does the daemon, leaving no
// socket behind that would answer for a desktop that is gone.
int onDisplayLost(Display*) {
  if (!gSocketPath.empty()) unlink(gSocketPath.c_str());
  static const char line[] = "desktop-services: lost the X display\n";
  (void)!write(STDERR_FILENO, line, sizeof(line) - 1);
  _exit(1);
}
#endif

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
  Backend backend = Backend::automatic;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socketPath = argv[++i];
    } else if (arg == "--x11" && backend == Backend::automatic) {
      backend = Backend::x11;
    } else if (arg == "--stand-in" && backend == Backend::automatic) {
      backend = Backend::standIn;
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
  gStopPipe[0] = desktop::aboveStandardStreams(gStopPipe[0]);
  gStopPipe[1] = desktop::aboveStandardStreams(gStopPipe[1]);
  struct sigaction sa{};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  desktop::MemoryPasteboard memoryPasteboard;
  desktop::FocusKeySink focusKeys;
  desktop::TrustTable trustTable;
  desktop::FocusDelivery focusDelivery(memoryPasteboard);
  desktop::Backends backends{&memoryPasteboard, &focusKeys, &trustTable, &focusKeys, &focusDelivery};
  std::string served = "stand-in (in memory)";
#if ORVANE_DESKTOP_X11
  std::unique_ptr<desktop::X11Session> x11;
  std::unique_ptr<desktop::X11Pasteboard> x11Pasteboard;
  std::unique_ptr<desktop::X11KeySink> x11Keys;
  std::unique_ptr<desktop::X11Trust> x11Trust;
  if (backend != Backend::standIn) {
    std::string error;
    const char* display = std::getenv("DISPLAY");
    if (display && *display) x11 = desktop::X11Session::open(nullptr, error);
    else error = "no X display answers (DISPLAY is not set)";
    if (!x11 && backend == Backend::x11) {
      std::fprintf(stderr, "desktop-services: %s\n", error.c_str());
      return 1;
    }
  }
  if (x11) {
    x11Pasteboard = std::make_unique<desktop::X11Pasteboard>(*x11);
    x11Keys = std::make_unique<desktop::X11KeySink>(*x11, *x11Pasteboard);
    x11Trust = std::make_unique<desktop::X11Trust>(*x11);
    backends = {x11Pasteboard.get(), x11Keys.get(), x11Trust.get(), nullptr, x11Pasteboard.get()};
    served = "X11 on display " + x11->displayName() +
             (x11->hasXTest() ? "" : " (no XTest: key events cannot be posted and trust is not granted)");
  }
#else
  if (backend == Backend::x11) {
    std::fprintf(stderr, "desktop-services: built without X11\n");
    return 1;
  }
#endif

  desktop::DesktopServer server(backends, options);
#if ORVANE_DESKTOP_X11
  if (x11) {
    desktop::X11Session* session = x11.get();
    desktop::X11Pasteboard* pasteboard = x11Pasteboard.get();
    desktop::X11KeySink* keys = x11Keys.get();
    session->setHandler([pasteboard](XEvent& event) { pasteboard->handleEvent(event); });
    server.addWatch({session->fd(),
                     [session, keys] {
                       session->pump();
                       keys->service();
                     },
                     [pasteboard, keys] {
                       int a = pasteboard->timeoutMs(), b = keys->timeoutMs();
                       return a < 0 ? b : b < 0 ? a : std::min(a, b);
                     }});
  }
#endif
  std::string error;
  if (!server.listenOn(socketPath, error)) {
    std::fprintf(stderr, "desktop-services: %s\n", error.c_str());
    return 1;
  }
#if ORVANE_DESKTOP_X11
  gSocketPath = socketPath;
  XSetIOErrorHandler(onDisplayLost);
#endif
  std::fprintf(stderr, "desktop-services: serving %s\n", served.c_str());
  std::printf("READY %s\n", socketPath.c_str());
  std::fflush(stdout);
  server.run(gStopPipe[0]);
  return 0;
}
