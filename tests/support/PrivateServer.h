#pragma once
// A private audio server for one test: its own folder, socket and world file.
// The process's AUDIO_SERVER_SOCKET points at it while it runs. Stopping
// (also from the destructor) ends the server and removes the folder; a test
// process that ends without stopping it (a crash) takes the server with it.
// Start it on a thread that lives as long as the server is needed.
#include <sys/types.h>

#include <string>
#include <vector>

class PrivateServer {
 public:
  PrivateServer() = default;
  ~PrivateServer() { stop(); }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  // Starts audio-server with this world (JSON text) and these extra
  // arguments (e.g. "--test-controls"); false when it did not become ready
  // within 10 s.
  bool start(const std::string& worldJson, const std::vector<std::string>& extraArgs = {});
  void stop();
  const std::string& dir() const { return dir_; }
  const std::string& socketPath() const { return socket_; }
  pid_t pid() const { return pid_; }
  // The server has ended and was reaped by the caller: stop() only cleans up.
  void forget() { pid_ = -1; }

 private:
  std::string dir_, socket_;
  pid_t pid_ = -1;
};

// Runs a command line with /bin/sh; returns its exit code and its output.
int runCommand(const std::string& command, std::string* output = nullptr);
