// The media-remote library's entry points: the send-command function that the
// engine looks up, and the service check that tells a missing session bus
// from a refused command.
#include "MprisPause.h"
#include "SessionBus.h"

#include <mutex>

namespace {

constexpr unsigned kMediaRemoteCommandPause = 1;

// One connection for the process, made on first use and kept until exit.
GDBusConnection* sessionBus() {
  static std::once_flag once;
  static GDBusConnection* connection = nullptr;
  std::call_once(once, [] { connection = mediaremote::connectToSessionBus(); });
  return connection;
}

}  // namespace

// Boolean MRMediaRemoteSendCommand(command, options). Only the pause command
// is carried out; options are not read. Any other command answers false.
extern "C" __attribute__((visibility("default"))) unsigned char MRMediaRemoteSendCommand(unsigned command,
                                                                                         const void* options) {
  (void)options;
  if (command != kMediaRemoteCommandPause) return 0;
  GDBusConnection* bus = sessionBus();
  if (!bus) return 0;
  return mediaremote::pausePlayingPlayers(bus, mediaremote::kPlayerCallTimeout) ? 1 : 0;
}

// Whether the service behind the commands can be reached: here, whether the
// session bus answers.
extern "C" __attribute__((visibility("default"))) bool OrvaneMediaRemoteServiceAvailable() {
  return sessionBus() != nullptr;
}
