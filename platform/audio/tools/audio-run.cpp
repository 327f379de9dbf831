// audio-run: runs one command against a private audio server.
//
//   audio-run [--world FILE | --pipewire] [--plugins DIR] [--server PATH] [--test-controls] [--] COMMAND [ARGS...]
//
// Makes a private folder (mode 0700), starts audio-server on a socket inside
// it, waits until it accepts connections, runs COMMAND with
// AUDIO_SERVER_SOCKET (and AUDIO_RUN_DIR, the private folder) in its
// environment, then stops the server and removes the folder. The exit code is
// COMMAND's (128 + signal number when a signal ended it); 125 when the server
// could not be started. --test-controls is handed to the server (recording,
// injected audio and forced failures for tests).
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "audio-run: %s\n", message.c_str());
  std::exit(125);
}

std::string serverBinary(const std::string& given) {
  if (!given.empty()) return given;
  if (const char* env = std::getenv("AUDIO_SERVER_BIN"); env && *env) return env;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    std::string sibling = dir + "/audio-server";
    if (access(sibling.c_str(), X_OK) == 0) return sibling;
  }
#ifdef ORVANE_AUDIO_SERVER_DEFAULT
  return ORVANE_AUDIO_SERVER_DEFAULT;
#else
  return "audio-server";
#endif
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Waits for a child with a deadline; true when it has ended.
bool waitWithDeadline(pid_t pid, int ms, int* status) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string world, plugins, server;
  bool pipewire = false;
  bool testControls = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--test-controls") {
      testControls = true;
      continue;
    }
    if (a == "--pipewire") {
      pipewire = true;
      continue;
    }
    if ((a == "--world" || a == "--plugins" || a == "--server") && i + 1 < argc) {
      (a == "--world" ? world : a == "--plugins" ? plugins : server) = argv[++i];
      continue;
    }
    break;
  }
  if (i >= argc)
    fail("usage: audio-run [--world FILE | --pipewire] [--plugins DIR] [--server PATH] [--test-controls] [--] COMMAND "
         "[ARGS...]");

  const char* tmp = std::getenv("TMPDIR");
  std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/audio-run.XXXXXX";
  std::vector<char> dirBuf(dirTemplate.begin(), dirTemplate.end());
  dirBuf.push_back('\0');
  if (!mkdtemp(dirBuf.data())) fail("cannot make a private folder: " + std::string(std::strerror(errno)));
  const std::string dir = dirBuf.data();
  const std::string socketPath = dir + "/server.sock";
  auto cleanupDir = [&] { nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); };

  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) fail("pipe failed");
  std::string binary = serverBinary(server);
  pid_t serverPid = fork();
  if (serverPid == 0) {
    std::vector<std::string> args = {binary, "--socket", socketPath, "--ready-fd", std::to_string(ready[1])};
    if (!world.empty()) args.insert(args.end(), {"--world", world});
    if (pipewire) args.push_back("--pipewire");
    if (!plugins.empty()) args.insert(args.end(), {"--plugins", plugins});
    if (testControls) args.push_back("--test-controls");
    std::vector<char*> cargs;
    for (auto& s : args) cargs.push_back(s.data());
    cargs.push_back(nullptr);
    fcntl(ready[1], F_SETFD, 0);
    execv(binary.c_str(), cargs.data());
    std::fprintf(stderr, "audio-run: cannot run %s: %s\n", binary.c_str(), std::strerror(errno));
    _exit(127);
  }
  close(ready[1]);
  if (serverPid < 0) {
    cleanupDir();
    fail("fork failed");
  }
  char line[16] = {};
  pollfd p{ready[0], POLLIN, 0};
  bool up = poll(&p, 1, 10000) == 1 && read(ready[0], line, sizeof line - 1) > 0;
  close(ready[0]);
  if (!up) {
    kill(serverPid, SIGKILL);
    int st;
    waitpid(serverPid, &st, 0);
    cleanupDir();
    fail("the audio server did not start");
  }

  setenv("AUDIO_SERVER_SOCKET", socketPath.c_str(), 1);
  setenv("AUDIO_RUN_DIR", dir.c_str(), 1);
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[i], argv + i);
    std::fprintf(stderr, "audio-run: cannot run %s: %s\n", argv[i], std::strerror(errno));
    _exit(127);
  }
  // Signals meant for the command reach it through the process group; this
  // process only waits for it.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  int status = 0;
  if (child > 0)
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  kill(serverPid, SIGTERM);
  int serverStatus;
  if (!waitWithDeadline(serverPid, 5000, &serverStatus)) {
    kill(serverPid, SIGKILL);
    waitpid(serverPid, &serverStatus, 0);
  }
  cleanupDir();
  if (child < 0) fail("fork failed");
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
