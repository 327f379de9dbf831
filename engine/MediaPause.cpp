#include "MediaPause.h"

#include <CoreFoundation/CoreFoundation.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

const char* const kMediaRemoteLibraryPath = "/System/Library/PrivateFrameworks/MediaRemote.framework/MediaRemote";

namespace {

// Boolean MRMediaRemoteSendCommand(command, options)
using SendCommandFunction = Boolean (*)(UInt32 command, CFDictionaryRef options);
// bool OrvaneMediaRemoteServiceAvailable(void), offered by this system's own
// library: false when the service behind it (the session bus) is not there.
using ServiceAvailableFunction = bool (*)();
constexpr UInt32 kMediaRemoteCommandPause = 1;
// Gives the service time to act before the process, and with it the
// connection to the service, goes away.
constexpr auto kPauseAfterCommand = std::chrono::milliseconds(85);

}  // namespace

void runPauseMediaWithLibrary(const char* libraryPath) {
  // Never closed: the process ends right after.
  void* library = dlopen(libraryPath, RTLD_LAZY);
  auto send = library ? reinterpret_cast<SendCommandFunction>(dlsym(library, "MRMediaRemoteSendCommand")) : nullptr;
  auto available =
      library ? reinterpret_cast<ServiceAvailableFunction>(dlsym(library, "OrvaneMediaRemoteServiceAvailable")) : nullptr;
  if (!send || (available && !available())) {
    std::fputs("MEDIAREMOTE_UNAVAILABLE\n", stderr);
    std::exit(2);
  }
  bool paused = send(kMediaRemoteCommandPause, nullptr);
  std::this_thread::sleep_for(kPauseAfterCommand);
  if (!paused) {
    std::fputs("MEDIAREMOTE_PAUSE_FAILED\n", stderr);
    std::exit(3);
  }
  std::fputs("OK\n", stdout);
  std::fflush(stdout);
}

std::string ownMediaRemoteLibraryPath() {
#ifdef ORVANE_MEDIA_REMOTE_FROM_ENGINE
  char exe[4096];
  ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return {};
  std::string path(exe, size_t(length));
  return path.substr(0, path.rfind('/') + 1) + ORVANE_MEDIA_REMOTE_FROM_ENGINE;
#else
  return {};
#endif
}

void runPauseMedia() {
  std::string own = ownMediaRemoteLibraryPath();
  bool platformHasOne = access(kMediaRemoteLibraryPath, F_OK) == 0;
  runPauseMediaWithLibrary(platformHasOne || own.empty() ? kMediaRemoteLibraryPath : own.c_str());
}
