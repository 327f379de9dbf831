#pragma once
// The desktop services daemon for this window's session. Typing text and the
// accessibility answer need a daemon that serves the display this
// application runs on; sessions that never reach the user manager's
// graphical-session.target (XFCE, MATE, LXQt, i3, ...) never start the
// packaged unit. At start the supervisor makes sure one answers:
//
//   1. a daemon answers at the socket already: nothing to do;
//   2. else the user manager is given this session's display variables and
//      asked to start ombrel-desktop-services.service; done when the socket
//      then answers;
//   3. else (no user manager, no unit, or it does not come up) the daemon is
//      started as this process's child, given up when this process ends,
//      started again when it dies while nobody else answers (at most
//      kRestartBurst times in kRestartWindow), and stopped on quit. Its
//      output, and why it was started, go to "desktop-services.log" beside
//      the hub's log.
//
// Main thread only; everything but the socket probe runs from the main loop.
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The socket the client library looks up: DESKTOP_SERVICES_SOCKET, else
// $XDG_RUNTIME_DIR/orvane-desktop-services/socket, else the per-user folder
// under /tmp.
std::string desktopServicesSocketPath();

// Whether a daemon of this user (or root) accepts at `socketPath`.
bool desktopServicesAnswer(const std::string& socketPath);

// The installed daemon beside the application: helpers live two folders
// above the bundle (lib/ombrel/desktop-services for lib/ombrel/apps/X.app).
std::filesystem::path desktopServicesProgram(const std::filesystem::path& bundlePath);

// The names among the session's display variables that `lookup` finds set,
// in a fixed order: what the user manager must know to serve this display.
std::vector<std::string> sessionDisplayVariables(const char* (*lookup)(const char*));

// Restarts allowed: at most `burst` starts within `window`. `starts` holds
// the earlier start times (pruned here); true when one more start fits.
bool restartAllowed(std::deque<std::chrono::steady_clock::time_point>& starts,
                    std::chrono::steady_clock::time_point now, std::size_t burst, std::chrono::seconds window);

class DesktopServicesSupervisor {
public:
  // `logsDir`: where "desktop-services.log" takes the daemon's output and
  // what the supervisor did (the folder of the hub's log).
  DesktopServicesSupervisor(std::filesystem::path program, std::filesystem::path logsDir);
  DesktopServicesSupervisor(const DesktopServicesSupervisor&) = delete;
  DesktopServicesSupervisor& operator=(const DesktopServicesSupervisor&) = delete;
  ~DesktopServicesSupervisor();

  // Steps 1 to 3 above, without blocking the main loop.
  void ensureRunning();
  // Ends the daemon this process started, if any (SIGTERM, then SIGKILL
  // after a short wait), and starts none after it.
  void stop();

  static constexpr std::size_t kRestartBurst = 5;
  static constexpr std::chrono::seconds kRestartWindow{60};

private:
  void askUserManager();
  void onUserManagerAnswered(bool started);
  void startOwnDaemon();
  void onOwnDaemonExited(int status);

  int openLog() const;
  void say(const std::string& line) const;

  const std::filesystem::path program_;
  const std::filesystem::path logFile_;
  const std::string socketPath_;
  pid_t child_ = 0;
  unsigned childWatch_ = 0;
  bool stopping_ = false;
  std::deque<std::chrono::steady_clock::time_point> starts_;
};
