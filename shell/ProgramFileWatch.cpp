/*
 * Records the identity of the executable on disk at startup and compares it again when the file
 * monitor reports an event. quitWhenProgramFileChanges arms the watch, onProgramFileEvent starts a
 * timer, and settled decides between doing nothing, waiting again and quitting. The outcome stays
 * in restartWanted and theProgram, which restartIfProgramReplaced reads after the application has
 * quit.
 */
#include "ProgramFileWatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A file renamed over the old one shows in device and inode, one rewritten in place in size or
// modification time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

struct ProgramFile {
  GApplication* application;
  std::string path;
  FileIdentity running;   // the file this process was started from
  FileIdentity settling;  // a new file being waited for
  guint settleTimer = 0;
  GFileMonitor* monitor = nullptr;  // owned, for the life of the process
  bool done = false;
};

ProgramFile* theProgram = nullptr;
bool restartWanted = false;

bool identify(const std::string& path, FileIdentity& identity) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return false;
  identity = FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return true;
}

// Sets done and drops the signal handler before quitting, so no later event starts another timer.
// The ProgramFile stays allocated because execv still needs its path.
void quitFor(ProgramFile* program, bool restart, const char* what) {
  program->done = true;
  restartWanted = restart;
  std::fprintf(stderr, "OrvaneAudio: %s was %s.\n", program->path.c_str(), what);
  std::fflush(stderr);
  g_signal_handlers_disconnect_by_data(program->monitor, program);
  g_application_quit(program->application);
}

// Runs kProgramSettleMs after the last change seen: a file that is still the
// one seen then is the new version; a missing one is a removal.
gboolean settled(gpointer data) {
  auto* program = static_cast<ProgramFile*>(data);
  // This source ends when the function returns, so its id is cleared first; otherwise the next
  // event would call g_source_remove on a dead id.
  program->settleTimer = 0;
  FileIdentity now;
  if (!identify(program->path, now)) {
    quitFor(program, false, "removed; quitting");
  } else if (now == program->running) {
    // Touched, or put back: nothing changed.
  } else if (now == program->settling && access(program->path.c_str(), X_OK) == 0) {
    quitFor(program, true, "replaced; starting the new version");
  } else {
    // The file differs from the last one seen or is not executable yet, so another full 1500 ms
    // wait begins.
    program->settling = now;
    program->settleTimer = g_timeout_add(kProgramSettleMs, settled, program);
  }
  return G_SOURCE_REMOVE;
}

// Any event in the file's name (deleted, created, renamed onto or away, its
// contents written) restarts the wait.
void onProgramFileEvent(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer data) {
  auto* program = static_cast<ProgramFile*>(data);
  if (program->done) return;
  FileIdentity now;
  // Returns without touching a pending timer; settled will then find the original file and do
  // nothing.
  if (identify(program->path, now) && now == program->running) return;
  program->settling = now;
  if (program->settleTimer != 0) g_source_remove(program->settleTimer);
  program->settleTimer = g_timeout_add(kProgramSettleMs, settled, program);
}

}  // namespace

void quitWhenProgramFileChanges(GApplication* application) {
  char buffer[4096];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return;
  auto* program = new ProgramFile{application, std::string(buffer, static_cast<std::size_t>(length)), {}, {}};
  if (!identify(program->path, program->running)) {
    delete program;
    return;
  }
  GFile* file = g_file_new_for_path(program->path.c_str());
  program->monitor = g_file_monitor_file(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
  g_object_unref(file);
  if (program->monitor == nullptr) {
    delete program;
    return;
  }
  g_signal_connect(program->monitor, "changed", G_CALLBACK(onProgramFileEvent), program);
  theProgram = program;
}

bool programRestartPending() { return restartWanted && theProgram != nullptr; }

void restartIfProgramReplaced(char** argv, bool windowShown) {
  if (!restartWanted || theProgram == nullptr) return;
  setenv(kRestartWindowVariable, windowShown ? "shown" : "hidden", 1);
  // execv discards unflushed stdio buffers, and it returns only on failure, so the message after
  // it needs no check.
  std::fflush(nullptr);
  execv(theProgram->path.c_str(), argv);
  std::fprintf(stderr, "OrvaneAudio: cannot start %s: %s\n", theProgram->path.c_str(), std::strerror(errno));
}

bool restartedWithHiddenWindow() {
  // The static initialiser runs once, so later calls give the same answer although the variable is
  // gone.
  static const bool hidden = [] {
    const char* value = std::getenv(kRestartWindowVariable);
    const bool wasHidden = value != nullptr && std::strcmp(value, "hidden") == 0;
    unsetenv(kRestartWindowVariable);
    return wasHidden;
  }();
  return hidden;
}
