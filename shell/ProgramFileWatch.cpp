/*
 * Records which file the process was started from, then watches its path and quits the application
 * once the path leads elsewhere. Identity is device plus inode, taken at start and compared on
 * each event. The record is handed to the signal handler and stays allocated once the watch is
 * running.
 */
#include "ProgramFileWatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

struct ProgramFile {
  GApplication* application;
  std::string path;
  dev_t device;
  ino_t inode;
  GFileMonitor* monitor;  // owned, for the life of the process
};

// A failed stat counts as changed, which covers removal.
bool stillTheSameFile(const ProgramFile& program) {
  struct stat st{};
  return stat(program.path.c_str(), &st) == 0 && st.st_dev == program.device && st.st_ino == program.inode;
}

// Any event in the file's name (deleted, created, renamed onto or away) is
// checked against the file the process runs: touching it changes nothing.
void onProgramFileEvent(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer data) {
  auto* program = static_cast<ProgramFile*>(data);
  if (stillTheSameFile(*program)) return;
  std::fprintf(stderr, "OrvaneAudio: %s was replaced or removed; quitting.\n", program->path.c_str());
  std::fflush(stderr);
  // One replacement can raise several events; disconnecting first means quit is requested once.
  g_signal_handlers_disconnect_by_data(program->monitor, program);
  g_application_quit(program->application);
}

}  // namespace

void quitWhenProgramFileChanges(GApplication* application) {
  char buffer[4096];
  // readlink adds no terminator, so the returned length bounds the string.
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return;
  auto* program = new ProgramFile{application, std::string(buffer, static_cast<std::size_t>(length)), 0, 0, nullptr};
  struct stat st{};
  if (stat(program->path.c_str(), &st) != 0) {
    delete program;
    return;
  }
  program->device = st.st_dev;
  program->inode = st.st_ino;
  GFile* file = g_file_new_for_path(program->path.c_str());
  program->monitor = g_file_monitor_file(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
  // The monitor does not need the caller's GFile reference.
  g_object_unref(file);
  if (program->monitor == nullptr) {
    delete program;
    return;
  }
  g_signal_connect(program->monitor, "changed", G_CALLBACK(onProgramFileEvent), program);
}
