#pragma once
// The world file: the simulated hardware a server starts with (see
// docs/audio-server.md for the format). Parsing checks everything up front and
// names the file and the faulty member in its message.
#include "SimulatedDevice.h"

#include <string>
#include <vector>

namespace audioserver {

class ServerState;

// What a world (or one added device) may hold at most.
constexpr size_t kMaxWorldBytes = 4 * 1024 * 1024;
constexpr size_t kMaxDevices = 256;  // in a world, and in a server with the devices added later
constexpr size_t kMaxRates = 64;
constexpr size_t kMaxFailures = 256;
constexpr size_t kMaxTextBytes = 4096;  // a name, UID or manufacturer

struct World {
  std::vector<SimulatedDeviceConfig> devices;
  std::string defaultInputUID;   // empty: the first device with inputs
  std::string defaultOutputUID;  // empty: the first device with outputs
  std::vector<InjectedFailure> systemFailures;
};

// Empty text on success, else "<what>: <fault>".
std::string parseWorldText(const std::string& text, const std::string& origin, World& out);
std::string loadWorldFile(const std::string& path, World& out);
// Builds the initial tree from a parsed world: devices, defaults and the
// system object's failures. Takes the state's lock. Empty text on success,
// else "<origin>: devices[i]: <fault>".
std::string applyWorld(ServerState& state, const World& world, const std::string& origin);
// One device object of the world format (audio-ctl add-device).
std::string parseDeviceText(const std::string& text, const std::string& origin, SimulatedDeviceConfig& out);
// A status given as a number or a four-character code ("who?").
bool parseStatusCode(const std::string& text, OSStatus& out);

}  // namespace audioserver
