/*
 * Looks for a daemon that accepts connections on one Unix socket, and if there is none tries the
 * systemd user manager, then a forked child. Control moves through GLib callbacks: ensureRunning
 * leads to askUserManager, whose result reaches onUserManagerAnswered, and that ends, polls the
 * socket or calls startOwnDaemon; a child's exit comes back through onOwnDaemonExited. A non-zero
 * child_ stands for a child not yet reaped, and stopping_, once set, turns the steps that follow
 * into no-ops.
 */
#include "DesktopServicesSupervisor.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "HubFolders.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnit = "ombrel-desktop-services.service";
constexpr const char* kLogName = "desktop-services.log";
// What a desktop session exports to the user manager for its services.
constexpr const char* kDisplayVariables[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
                                             "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION"};
// How long the user manager may take to start the unit, and the unit's
// daemon to answer once it has.
constexpr guint kUserManagerWaitMs = 8000;
constexpr auto kSocketWait = std::chrono::milliseconds(3000);
// At one probe per 100 ms, the 3000 ms of kSocketWait leave room for about 30 probes before the
// fallback.
constexpr guint kSocketPollMs = 100;
constexpr auto kStopWait = std::chrono::milliseconds(1000);

// std::getenv returns char*, so it does not fit the function pointer type that
// sessionDisplayVariables takes; this wrapper does.
const char* environmentLookup(const char* name) { return std::getenv(name); }

}  // namespace

std::string desktopServicesSocketPath() {
  // A variable that is set but empty counts as unset, here and for the runtime folder below.
  if (const char* path = std::getenv("DESKTOP_SERVICES_SOCKET"); path != nullptr && *path != '\0') return path;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    return std::string(runtime) + "/orvane-desktop-services/socket";
  }
  return "/tmp/orvane-desktop-services-" + std::to_string(getuid()) + "/socket";
}

// Connecting is the whole probe: no byte is sent. A socket file left by a dead daemon refuses the
// connection and so counts as no answer.
bool desktopServicesAnswer(const std::string& socketPath) {
  sockaddr_un address{};
  // sun_path has 108 bytes on Linux, so 107 characters are the longest path that fits; the copy of
  // size() + 1 bytes below relies on this check.
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ours = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ucred peer{};
    socklen_t length = sizeof peer;
    ours = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && (peer.uid == getuid() || peer.uid == 0);
  }
  close(fd);
  return ours;
}

fs::path desktopServicesProgram(const fs::path& bundlePath) {
  // /usr/lib/ombrel/apps/X.app gives /usr/lib/ombrel after two steps up. A trailing slash would
  // use up one of the steps.
  return (bundlePath.parent_path().parent_path() / "desktop-services").lexically_normal();
}

std::vector<std::string> sessionDisplayVariables(const char* (*lookup)(const char*)) {
  std::vector<std::string> names;
  for (const char* name : kDisplayVariables) {
    const char* value = lookup(name);
    if (value != nullptr && *value != '\0') names.emplace_back(name);
  }
  return names;
}

// Pruning stops at the first start that is still recent, so `starts` must be in ascending order.
// The new start is not recorded here; startOwnDaemon does that.
bool restartAllowed(std::deque<std::chrono::steady_clock::time_point>& starts,
                    std::chrono::steady_clock::time_point now, std::size_t burst, std::chrono::seconds window) {
  while (!starts.empty() && now - starts.front() >= window) starts.pop_front();
  // With burst 5 and window 60 s, starts at 0, 10, 20, 30 and 40 s refuse one at 50 s; at 60 s the
  // first is dropped and 4 < 5 allows it.
  return starts.size() < burst;
}

DesktopServicesSupervisor::DesktopServicesSupervisor(fs::path program, fs::path logsDir)
    : program_(std::move(program)), logFile_(std::move(logsDir) / kLogName), socketPath_(desktopServicesSocketPath()) {}

// The folder is made as the hub's log folder is (the user's alone); without
// it the daemon's output goes nowhere.
int DesktopServicesSupervisor::openLog() const {
  makePrivateDirectories(logFile_.parent_path());
  // O_APPEND puts each write at the current end, so this process and the daemon can share the file
  // without overwriting each other's lines.
  return open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void DesktopServicesSupervisor::say(const std::string& line) const {
  const int fd = openLog();
  if (fd < 0) return;
  const std::string text = "OrvaneAudio: " + line + "\n";
  [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
  close(fd);
}

DesktopServicesSupervisor::~DesktopServicesSupervisor() { stop(); }

void DesktopServicesSupervisor::ensureRunning() {
  // A child that has not opened its socket yet still counts as running, so a second call does not
  // start another.
  if (stopping_ || child_ != 0 || desktopServicesAnswer(socketPath_)) return;
  askUserManager();
}

// When the user manager knows the unit: `systemctl --user import-environment
// <names>`, then `start <unit>`; one child (sh runs the steps in order) so
// that a hung manager costs one time-out, and nothing is imported into a
// manager without the unit.
void DesktopServicesSupervisor::askUserManager() {
  const std::string unit(kUnit);
  // If the unit is unknown or no manager replies, the test fails, && skips the rest, and the
  // non-zero exit status leads to the fallback.
  std::string script = "[ \"$(systemctl --user show -p LoadState --value " + unit + ")\" = loaded ]";
  const std::vector<std::string> names = sessionDisplayVariables(environmentLookup);
  if (!names.empty()) {
    script += " && systemctl --user import-environment";
    // Names are enough, since systemctl reads the values from the environment it inherits from
    // this process. They come from the fixed table, so they need no quoting.
    for (const std::string& name : names) script += " " + name;
  }
  // exec makes systemctl take the place of sh, so a time-out during the start kills systemctl
  // itself and not just its shell.
  script += " && exec systemctl --user start " + unit;
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_newv(argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                                               G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                                           &error);
  if (process == nullptr) {
    g_clear_error(&error);
    onUserManagerAnswered(false);
    return;
  }
  struct Pending {
    DesktopServicesSupervisor* self;
    GSubprocess* process;
    guint timeout;
  };
  auto* pending = new Pending{this, process, 0};
  pending->timeout = g_timeout_add(kUserManagerWaitMs, +[](gpointer data) -> gboolean {
    auto* waiting = static_cast<Pending*>(data);
    // Returning G_SOURCE_REMOVE already ends this source; the zero keeps the completion callback
    // from removing it again.
    waiting->timeout = 0;
    g_subprocess_force_exit(waiting->process);  // its answer then reads as a failure
    return G_SOURCE_REMOVE;
  }, pending);
  // Runs after a normal exit and after a forced one, and is where Pending and its process
  // reference are released.
  g_subprocess_wait_check_async(process, nullptr, +[](GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> done(static_cast<Pending*>(data));
    if (done->timeout != 0) g_source_remove(done->timeout);
    GError* failure = nullptr;
    const bool started = g_subprocess_wait_check_finish(G_SUBPROCESS(source), result, &failure);
    g_clear_error(&failure);
    g_object_unref(done->process);
    done->self->onUserManagerAnswered(started);
  }, pending);
}

// A started unit's daemon gets kSocketWait to answer, polled from the main
// loop; then (or at once when the manager did not start it) this process
// starts its own.
void DesktopServicesSupervisor::onUserManagerAnswered(bool started) {
  if (stopping_) return;
  if (desktopServicesAnswer(socketPath_)) return;
  if (!started) {
    startOwnDaemon();
    return;
  }
  struct Poll {
    DesktopServicesSupervisor* self;
    std::chrono::steady_clock::time_point deadline;
  };
  g_timeout_add_full(G_PRIORITY_DEFAULT, kSocketPollMs, +[](gpointer data) -> gboolean {
    auto* poll = static_cast<Poll*>(data);
    DesktopServicesSupervisor* self = poll->self;
    // The socket is tried before the deadline is looked at, so a daemon that comes up just before
    // the last poll is still accepted.
    if (self->stopping_ || desktopServicesAnswer(self->socketPath_)) return G_SOURCE_REMOVE;
    if (std::chrono::steady_clock::now() < poll->deadline) return G_SOURCE_CONTINUE;
    self->startOwnDaemon();
    return G_SOURCE_REMOVE;
  }, new Poll{this, std::chrono::steady_clock::now() + kSocketWait}, +[](gpointer data) { delete static_cast<Poll*>(data); });
}

void DesktopServicesSupervisor::startOwnDaemon() {
  if (stopping_ || child_ != 0) return;
  if (!restartAllowed(starts_, std::chrono::steady_clock::now(), kRestartBurst, kRestartWindow)) {
    say(program_.string() + " keeps ending; not starting it again.");
    return;
  }
  // Checked before the start is recorded, so a program that cannot be run uses up none of the
  // burst.
  if (access(program_.c_str(), X_OK) != 0) {
    say("no desktop services answer at " + socketPath_ + " and " + program_.string() +
        " cannot be run: " + std::strerror(errno));
    return;
  }
  starts_.push_back(std::chrono::steady_clock::now());
  // The strings are built before the fork, because allocating memory in the child is not
  // async-signal-safe.
  const std::string program = program_.string();
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const pid_t parent = getpid();
  say("no desktop services answer at " + socketPath_ + "; starting " + program);
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int output = openLog();
  // Both may now be the same descriptor, which is why the closes below compare them first.
  if (output < 0) output = devNull;
  const pid_t pid = fork();
  if (pid < 0) {
    // Kept now because close and say can overwrite errno.
    const int error = errno;
    if (devNull >= 0) close(devNull);
    if (output >= 0 && output != devNull) close(output);
    say("cannot start " + program + ": " + std::strerror(error));
    return;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The daemon ends with this
    // process, however this process ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died earlier, the child
    // already has another parent and has to leave by itself.
    if (getppid() != parent) _exit(127);
    // The signal mask survives execv; a SIGTERM blocked in this process would otherwise stay
    // blocked in the daemon.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The copies made by dup2 do not carry O_CLOEXEC, so they stay open across execv while the
    // originals close.
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    if (output >= 0) {
      dup2(output, STDOUT_FILENO);
      dup2(output, STDERR_FILENO);
    }
    execv(argv[0], argv);
    _exit(127);
  }
  if (devNull >= 0) close(devNull);
  if (output >= 0 && output != devNull) close(output);
  child_ = pid;
  // The watch reaps the child, so waitpid must not be used on it while the watch exists.
  childWatch_ = g_child_watch_add(pid, +[](GPid, gint status, gpointer data) {
    static_cast<DesktopServicesSupervisor*>(data)->onOwnDaemonExited(status);
  }, this);
}

void DesktopServicesSupervisor::onOwnDaemonExited(int status) {
  g_spawn_close_pid(child_);
  // Cleared before startOwnDaemon, which returns early while child_ is set.
  child_ = 0;
  childWatch_ = 0;
  if (stopping_) return;
  // Another daemon took the socket (the user manager's, started late): it
  // serves this session now.
  if (desktopServicesAnswer(socketPath_)) return;
  say(program_.string() + " ended (" + (WIFSIGNALED(status) ? "signal " : "exit code ") +
      std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)) + "); starting it again.");
  // Restarts without delay; the first start counts too, so a daemon that dies at once is started
  // five times in all before the supervisor gives up.
  startOwnDaemon();
}

void DesktopServicesSupervisor::stop() {
  stopping_ = true;
  if (child_ == 0) return;
  // With the watch gone, reaping falls to the waitpid calls below.
  if (childWatch_ != 0) g_source_remove(childWatch_);
  childWatch_ = 0;
  kill(child_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  int status = 0;
  // Zero means the child still runs; its pid or an error ends the loop. The caller is blocked
  // meanwhile, for about a second before SIGKILL.
  while (waitpid(child_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child_, SIGKILL);
      waitpid(child_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child_ = 0;
}
