#include "MediaPause.h"

#include <CoreFoundation/CoreFoundation.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

const char* const kMediaRemoteLibraryPath = "/System/Library/PrivateFrameworks/MediaRemote.framework/MediaRemote";

namespace {

// Boolean MRMediaRemoteSendCommand(command, options)
using SendCommandFunction = Boolean (*)(UInt32 command, CFDictionaryRef options);
constexpr UInt32 kMediaRemoteCommandPause = 1;
// Gives the service time to act before the process, and with it the
// connection to the service, goes away.
constexpr auto kPauseAfterCommand = std::chrono::milliseconds(85);

}  // namespace

void runPauseMediaWithLibrary(const char* libraryPath) {
  // Never closed: the process ends right after.
  void* library = dlopen(libraryPath, RTLD_LAZY);
  auto send = library ? reinterpret_cast<SendCommandFunction>(dlsym(library, "MRMediaRemoteSendCommand")) : nullptr;
  if (!send) {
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

void runPauseMedia() { runPauseMediaWithLibrary(kMediaRemoteLibraryPath); }
