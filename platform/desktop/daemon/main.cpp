// desktop-services: the per-user desktop services daemon.
//
//   desktop-services [--socket PATH] [--x11 | --wayland | --stand-in]
//                    [--test-controls] [--pasteboard-limit BYTES]
//
// The backend: in a Wayland session (WAYLAND_DISPLAY set, or
// XDG_SESSION_TYPE=wayland) the compositor's own route serves (data-control
// with a virtual keyboard on wlroots or with KWin's fake input on KDE Plasma,
// the remote-desktop session on GNOME),
// even when DISPLAY answers too, since X11 keys reach only X11 windows there;
// in an X11 session the X display of DISPLAY (the CLIPBOARD selection, XTest
// key events); when neither answers, the in-memory stand-in. A Wayland
// session never gets the stand-in: until the compositor's route answers
// (a daemon started before the compositor, a compositor that went away and
// comes back) nothing is granted and the route is tried again, and it
// serves as soon as it answers. --x11, --wayland and --stand-in force one,
// failing when it cannot serve. One line on standard error says which serves
// and why, and another each time that changes.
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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Wire.h"
#include "os/ProgramWatch.h"
#include "backend/Backend.h"
#include "controls/TestControls.h"
#include "server/DesktopServer.h"
#include "standin/StandInBackend.h"
#include "backend/CompositorWait.h"
#if ORVANE_DESKTOP_X11
#include "x11/X11Backend.h"
#endif
#if ORVANE_DESKTOP_GNOME
#include "wayland/gnome/MutterBackend.h"
#endif
#if ORVANE_DESKTOP_DATA_CONTROL
#include "wayland/datacontrol/DataControlBackend.h"
#endif

namespace {

int gStopPipe[2] = {-1, -1};
std::string gSocketPath;

// What ends a round of serving, written to the stop pipe: a signal ends the
// daemon; the compositor answering or going away makes it serve anew.
constexpr char kWakeSignal = 's';
constexpr char kWakeOpened = 'o';
constexpr char kWakeLost = 'l';

void wake(char why) {
  int saved = errno;
  (void)!write(gStopPipe[1], &why, 1);
  errno = saved;
}

void onStopSignal(int) { wake(kWakeSignal); }

// The compositor went away: the daemon waits for it to come back.
void compositorLost(const char* line) {
  std::string text(line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::fprintf(stderr, "%s; waiting for the compositor to come back\n", text.c_str());
  wake(kWakeLost);
}

const char kUsage[] =
    "usage: desktop-services [--socket PATH] [--x11 | --wayland | --stand-in] [--test-controls] "
    "[--pasteboard-limit BYTES]\n";

enum class Choice { automatic, x11, wayland, standIn };

// The desktop went away (the session ended): so does the daemon, leaving no
// socket behind that would answer for a desktop that is gone.
[[noreturn]] void desktopLost(const char* line) {
  if (!gSocketPath.empty()) unlink(gSocketPath.c_str());
  (void)!write(STDERR_FILENO, line, std::strlen(line));
  _exit(1);
}

std::string envOf(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

enum class SessionKind { x11, wayland };

struct Opener {
  const char* name;
  SessionKind session;
  desktop::BackendOpener open;
};

// The backends, tried in this order among those of the session's kind; the
// first that opens serves. On Wayland the compositor's own route:
// data-control with a virtual keyboard (wlroots and compositors like it) or
// KWin's fake input first, then mutter's remote desktop.
const std::vector<Opener> kOpeners = {
#if ORVANE_DESKTOP_DATA_CONTROL
    {"data-control", SessionKind::wayland, desktop::openDataControl},
#endif
#if ORVANE_DESKTOP_GNOME
    {"GNOME", SessionKind::wayland, desktop::openGnome},
#endif
#if ORVANE_DESKTOP_X11
    {"X11", SessionKind::x11, desktop::openX11},
#endif
};

// The first backend of this kind that opens; null, with every one's reason
// in error, when none does.
std::unique_ptr<desktop::Backend> openFirst(SessionKind kind, std::string& error) {
  std::string why;
  bool any = false;
  for (const Opener& opener : kOpeners) {
    if (opener.session != kind) continue;
    any = true;
    std::string reason;
    if (std::unique_ptr<desktop::Backend> opened = opener.open(reason)) return opened;
    why += (why.empty() ? "" : "; ") + reason;
  }
  error = any ? why : kind == SessionKind::x11 ? "built without X11" : "built without Wayland backends";
  return nullptr;
}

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
  bool testControls = false;
  Choice choice = Choice::automatic;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socketPath = argv[++i];
    } else if (arg == "--x11" && choice == Choice::automatic) {
      choice = Choice::x11;
    } else if (arg == "--wayland" && choice == Choice::automatic) {
      choice = Choice::wayland;
    } else if (arg == "--stand-in" && choice == Choice::automatic) {
      choice = Choice::standIn;
    } else if (arg == "--test-controls") {
      testControls = true;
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
  // An upgrade's new program takes over this process; a removal ends it.
  watchOwnProgram(argv, {});

  // In a Wayland session X11 would reach only XWayland's windows: keys would
  // be "posted" while the window the user types in gets nothing.
  std::string waylandDisplay = envOf("WAYLAND_DISPLAY");
  bool waylandSession = !waylandDisplay.empty() || envOf("XDG_SESSION_TYPE") == "wayland";
  std::string session = !waylandDisplay.empty()         ? "this is a Wayland session (WAYLAND_DISPLAY is set)"
                        : waylandSession                ? "this is a Wayland session (XDG_SESSION_TYPE=wayland)"
                        : !envOf("DISPLAY").empty()     ? "this is an X11 session (DISPLAY is set, WAYLAND_DISPLAY is not)"
                                                        : "there is no desktop session (neither WAYLAND_DISPLAY nor DISPLAY is set)";
  std::unique_ptr<desktop::Backend> chosen;
  std::string why;
  std::string error;
  // The automatic choice in a Wayland session waits for its compositor.
  bool awaitCompositor = false;
  if (choice == Choice::standIn) {
    why = "--stand-in asks for it";
  } else if (choice == Choice::x11 || choice == Choice::wayland) {
    chosen = openFirst(choice == Choice::x11 ? SessionKind::x11 : SessionKind::wayland, error);
    if (!chosen) {
      std::fprintf(stderr, "desktop-services: %s\n", error.c_str());
      return 1;
    }
    why = choice == Choice::x11 ? "--x11 asks for it" : "--wayland asks for it";
  } else if (waylandSession) {
    awaitCompositor = true;
    chosen = openFirst(SessionKind::wayland, error);
    why = chosen ? session
                 : session + ", but the compositor offers no route for keys and the clipboard yet (" + error +
                       "); trying again";
  } else {
    chosen = openFirst(SessionKind::x11, error);
    why = chosen ? session : session + ": " + error;
  }

  bool ready = false;
  for (;;) {
    std::unique_ptr<desktop::Backend> opened;
    bool stop = false, lost = false;
    {
      std::optional<desktop::CompositorWait> wait;
      desktop::StandInBackend standIn;
      desktop::Backend* serving = chosen.get();
      if (!serving && awaitCompositor) {
        wait.emplace([](std::string& reason) { return openFirst(SessionKind::wayland, reason); },
                     [&opened](std::unique_ptr<desktop::Backend> backend) {
                       opened = std::move(backend);
                       wake(kWakeOpened);
                     });
        serving = &*wait;
      } else if (!serving) {
        serving = &standIn;
      }
      desktop::Backends backends{&serving->pasteboard(), &serving->keys(), &serving->trust(), serving->delivery(),
                                 serving->text()};
      // With the test controls, the store and key sink served are their
      // fail-switch decorators; the stand-in's grants, focus and reads are theirs.
      bool isStandIn = serving == &standIn;
      std::optional<desktop::TestControls> controls;
      if (testControls) {
        controls.emplace(serving->pasteboard(), serving->keys(), isStandIn ? &standIn : nullptr);
        backends.pasteboard = &controls->pasteboard();
        backends.keys = &controls->keys();
        backends.controls = &*controls;
      }

      desktop::DesktopServer server(backends, options);
      for (desktop::LoopWatch& w : serving->watches()) server.addWatch(w);
      if (!server.listenOn(socketPath, error)) {
        std::fprintf(stderr, "desktop-services: %s\n", error.c_str());
        return 1;
      }
      gSocketPath = socketPath;
      // Losing the desktop ends the daemon (the unit restarts it), except in a
      // Wayland session, where it waits for the compositor to come back.
      serving->armLoss(awaitCompositor ? compositorLost : desktopLost);
      if (wait) {
        std::fprintf(stderr, "desktop-services: waiting for the compositor, as %s\n", why.c_str());
      } else {
        std::fprintf(stderr, "desktop-services: serving %s, as %s\n", serving->name().c_str(), why.c_str());
      }
      if (!ready) {
        std::printf("READY %s\n", socketPath.c_str());
        std::fflush(stdout);
        ready = true;
      }
      server.run(gStopPipe[0]);

      char woke[64];
      ssize_t n;
      while ((n = read(gStopPipe[0], woke, sizeof woke)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          stop = stop || woke[i] == kWakeSignal;
          lost = lost || woke[i] == kWakeLost;
        }
      }
    }  // the server and what it served are gone before the next round
    if (stop) return 0;
    if (opened) {
      chosen = std::move(opened);
      why = "the compositor answers now";
    } else if (lost) {
      chosen.reset();
      why = "the compositor went away";
    } else {
      return 0;
    }
  }
}
