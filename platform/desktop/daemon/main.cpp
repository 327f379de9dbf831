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
// key events); when neither answers, the in-memory stand-in. --x11,
// --wayland and --stand-in force one, failing when it cannot serve. One line
// on standard error says which serves and why.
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
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/RouteTrust.h"
#include "server/DesktopServer.h"
#include "standin/FocusDelivery.h"
#include "standin/FocusKeySink.h"
#include "standin/MemoryPasteboard.h"
#include "standin/TrustTable.h"
#include "Wire.h"
#if ORVANE_DESKTOP_X11
#include "x11/X11KeySink.h"
#include "x11/X11Pasteboard.h"
#include "x11/X11Session.h"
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

void onStopSignal(int) {
  int saved = errno;
  char c = 1;
  (void)!write(gStopPipe[1], &c, 1);
  errno = saved;
}

const char kUsage[] =
    "usage: desktop-services [--socket PATH] [--x11 | --wayland | --stand-in] [--test-controls] "
    "[--pasteboard-limit BYTES]\n";

enum class Backend { automatic, x11, wayland, standIn };

// The desktop went away (the session ended): so does the daemon, leaving no
// socket behind that would answer for a desktop that is gone.
[[noreturn]] void desktopLost(const char* line) {
  if (!gSocketPath.empty()) unlink(gSocketPath.c_str());
  (void)!write(STDERR_FILENO, line, std::strlen(line));
  _exit(1);
}

#if ORVANE_DESKTOP_X11
int onDisplayLost(Display*) { desktopLost("desktop-services: lost the X display\n"); }
#endif

std::string envOf(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// What serves: the backend's three parts, what the loop must watch for it,
// and the sessions they use (kept until the parts are gone).
struct Desktop {
  std::vector<std::shared_ptr<void>> sessions;
  std::unique_ptr<desktop::PasteboardStore> pasteboard;
  std::unique_ptr<desktop::KeyEventSink> keys;
  std::unique_ptr<desktop::TrustPolicy> trust;
  // The pasteboard's own view of who fetched a paste.
  desktop::PasteDelivery* delivery = nullptr;
  std::vector<desktop::LoopWatch> watches;
  std::string name;
  // After listening: what to install so that losing the desktop ends the daemon.
  std::function<void()> armLoss;
};

bool openX11(Desktop& d, std::string& error) {
#if ORVANE_DESKTOP_X11
  if (envOf("DISPLAY").empty()) {
    error = "no X display answers (DISPLAY is not set)";
    return false;
  }
  std::shared_ptr<desktop::X11Session> x11 = desktop::X11Session::open(nullptr, error);
  if (!x11) return false;
  auto pasteboard = std::make_unique<desktop::X11Pasteboard>(*x11);
  desktop::X11Pasteboard* p = pasteboard.get();
  desktop::X11Session* session = x11.get();
  auto keys = std::make_unique<desktop::X11KeySink>(*x11, *pasteboard);
  desktop::X11KeySink* k = keys.get();
  session->setHandler([p](XEvent& event) { p->handleEvent(event); });
  d.watches.push_back({session->fd(),
                       [session, k] {
                         session->pump();
                         k->service();
                       },
                       [p, k] {
                         int a = p->timeoutMs(), b = k->timeoutMs();
                         return a < 0 ? b : b < 0 ? a : std::min(a, b);
                       }});
  d.delivery = p;
  d.keys = std::move(keys);
  d.trust = std::make_unique<desktop::RouteTrust>([session] { return session->hasXTest(); });
  d.pasteboard = std::move(pasteboard);
  d.name = "X11 on display " + x11->displayName() +
           (x11->hasXTest() ? "" : " (no XTest: key events cannot be posted and trust is not granted)");
  d.armLoss = [] { XSetIOErrorHandler(onDisplayLost); };
  d.sessions.push_back(std::move(x11));
  return true;
#else
  error = "built without X11";
  (void)d;
  return false;
#endif
}

#if ORVANE_DESKTOP_GNOME
bool openGnome(Desktop& d, std::string& error) {
  std::shared_ptr<desktop::MutterSession> mutter = desktop::MutterSession::open(error);
  if (!mutter) return false;
  auto pasteboard = std::make_unique<desktop::MutterPasteboard>(*mutter);
  desktop::MutterPasteboard* p = pasteboard.get();
  desktop::MutterSession* session = mutter.get();
  d.watches.push_back({session->fd(), [session, p] { session->pump(); p->pump(); }, [p] { return p->timeoutMs(); }});
  d.delivery = p;
  d.keys = std::make_unique<desktop::MutterKeySink>(*mutter);
  d.trust = std::make_unique<desktop::RouteTrust>([session] { return session->running(); });
  d.pasteboard = std::move(pasteboard);
  d.name = "GNOME (mutter's remote-desktop session) on Wayland display " +
           (envOf("WAYLAND_DISPLAY").empty() ? std::string("wayland-0") : envOf("WAYLAND_DISPLAY"));
  d.armLoss = [session] {
    session->onClosed = [] { desktopLost("desktop-services: mutter closed the remote-desktop session\n"); };
  };
  d.sessions.push_back(std::move(mutter));
  return true;
}
#endif

#if ORVANE_DESKTOP_DATA_CONTROL
bool openDataControl(Desktop& d, std::string& error) {
  std::shared_ptr<desktop::DataControlSession> wlr = desktop::DataControlSession::open(error);
  if (!wlr) return false;
  auto pasteboard = std::make_unique<desktop::DataControlPasteboard>(*wlr);
  desktop::DataControlPasteboard* p = pasteboard.get();
  desktop::DataControlSession* session = wlr.get();
  d.watches.push_back({session->fd(), [session, p] { session->pump(); p->pump(); }, [p] { return p->timeoutMs(); }});
  d.delivery = p;
  d.keys = std::make_unique<desktop::DataControlKeySink>(*wlr);
  d.trust = std::make_unique<desktop::RouteTrust>([session] { return session->connected(); });
  d.pasteboard = std::move(pasteboard);
  d.name = (session->fakeInput() ? "KDE Plasma (KWin's fake input and data-control)"
                                  : "wlroots (virtual keyboard and data-control)") +
           std::string(" on Wayland display ") + session->displayName();
  d.armLoss = [session] {
    session->onLost = [] { desktopLost("desktop-services: lost the Wayland display\n"); };
  };
  d.sessions.push_back(std::move(wlr));
  return true;
}
#endif

// The compositor's own route: data-control with a virtual keyboard (wlroots
// and compositors like it) or KWin's fake input first, then mutter's remote
// desktop.
bool openWayland(Desktop& d, std::string& error) {
  std::string why;
#if ORVANE_DESKTOP_DATA_CONTROL
  if (openDataControl(d, error)) return true;
  why = error;
#endif
#if ORVANE_DESKTOP_GNOME
  if (openGnome(d, error)) return true;
  why += (why.empty() ? "" : "; ") + error;
#endif
  error = why.empty() ? "built without Wayland backends" : why;
  (void)d;
  return false;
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
  Backend backend = Backend::automatic;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socketPath = argv[++i];
    } else if (arg == "--x11" && backend == Backend::automatic) {
      backend = Backend::x11;
    } else if (arg == "--wayland" && backend == Backend::automatic) {
      backend = Backend::wayland;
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

  // In a Wayland session X11 would reach only XWayland's windows: keys would
  // be "posted" while the window the user types in gets nothing.
  std::string waylandDisplay = envOf("WAYLAND_DISPLAY");
  bool waylandSession = !waylandDisplay.empty() || envOf("XDG_SESSION_TYPE") == "wayland";
  std::string session = !waylandDisplay.empty()         ? "this is a Wayland session (WAYLAND_DISPLAY is set)"
                        : waylandSession                ? "this is a Wayland session (XDG_SESSION_TYPE=wayland)"
                        : !envOf("DISPLAY").empty()     ? "this is an X11 session (DISPLAY is set, WAYLAND_DISPLAY is not)"
                                                        : "there is no desktop session (neither WAYLAND_DISPLAY nor DISPLAY is set)";
  Desktop chosen;
  std::string served = "stand-in (in memory)";
  std::string why;
  std::string error;
  if (backend == Backend::standIn) {
    why = "--stand-in asks for it";
  } else if (backend == Backend::x11 || backend == Backend::wayland) {
    bool ok = backend == Backend::x11 ? openX11(chosen, error) : openWayland(chosen, error);
    if (!ok) {
      std::fprintf(stderr, "desktop-services: %s\n", error.c_str());
      return 1;
    }
    why = backend == Backend::x11 ? "--x11 asks for it" : "--wayland asks for it";
  } else if (waylandSession) {
    if (openWayland(chosen, error)) {
      why = session;
    } else {
      why = session + ", but the compositor offers no route for keys and the clipboard: " + error;
    }
  } else if (openX11(chosen, error)) {
    why = session;
  } else {
    why = session + ": " + error;
  }
  if (chosen.pasteboard) {
    backends = {chosen.pasteboard.get(), chosen.keys.get(), chosen.trust.get(), nullptr, chosen.delivery};
    served = chosen.name;
  }

  desktop::DesktopServer server(backends, options);
  for (desktop::LoopWatch& w : chosen.watches) server.addWatch(w);
  if (!server.listenOn(socketPath, error)) {
    std::fprintf(stderr, "desktop-services: %s\n", error.c_str());
    return 1;
  }
  gSocketPath = socketPath;
  if (chosen.armLoss) chosen.armLoss();
  std::fprintf(stderr, "desktop-services: serving %s, as %s\n", served.c_str(), why.c_str());
  std::printf("READY %s\n", socketPath.c_str());
  std::fflush(stdout);
  server.run(gStopPipe[0]);
  return 0;
}
