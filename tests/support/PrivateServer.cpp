/*
 * Runs an audio server as a child process in a fresh temporary folder, and runs shell commands for
 * tests. start() writes the world file before forking, then waits on a pipe whose write end the
 * server inherits; the first data on it means ready. stop() works from the pid and folder that
 * start() stored, even after a failed start.
 */
#include "PrivateServer.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

bool PrivateServer::start(const std::string& worldJson, const std::vector<std::string>& extraArgs) {
  char tmpl[] = "/tmp/audio-test.XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  dir_ = tmpl;
  socket_ = dir_ + "/server.sock";
  std::string world = dir_ + "/world.json";
  std::ofstream(world) << worldJson;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  const pid_t starter = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test that crashes (or a sanitizer that aborts it) runs no destructor:
    // the server goes with the thread that started it instead of living on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the starter died before prctl took effect, no death signal would come; a changed parent
    // reveals that.
    if (getppid() != starter) _exit(127);
    // Clears close-on-exec so that this end survives execv.
    fcntl(ready[1], F_SETFD, 0);
    std::vector<std::string> args = {AUDIO_SERVER_BIN, "--socket", socket_, "--world", world,
                                     "--ready-fd", std::to_string(ready[1])};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(AUDIO_SERVER_BIN, argv.data());
    _exit(127);
  }
  // With the parent's copy closed, a server that dies early ends the pipe: read returns 0 and
  // start() fails at once instead of after ten seconds.
  close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char line[8];
  bool up = poll(&p, 1, 10000) == 1 && read(ready[0], line, sizeof line) > 0;
  close(ready[0]);
  setenv("AUDIO_SERVER_SOCKET", socket_.c_str(), 1);
  return up;
}

static int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void PrivateServer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }
  // Depth first empties each folder before its removal; symbolic links are not followed.
  if (!dir_.empty()) nftw(dir_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  dir_.clear();
}

int runCommand(const std::string& command, std::string* output) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  std::string out;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (output) *output = out;
  // A command ended by a signal has no exit code and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
