#pragma once
// The world file: the simulated hardware a server starts with (see
// docs/audio-server.md for the format). Parsing checks everything up front and
// names the file and the faulty member in its message.
#include "SimulatedDevice.h"

#include <string>
#include <vector>

namespace audioserver {

struct World {
  std::vector<SimulatedDeviceConfig> devices;
  std::string defaultInputUID;   // empty: the first device with inputs
  std::string defaultOutputUID;  // empty: the first device with outputs
  std::vector<InjectedFailure> systemFailures;
};

// Empty text on success, else "<what>: <fault>".
std::string parseWorldText(const std::string& text, const std::string& origin, World& out);
std::string loadWorldFile(const std::string& path, World& out);
// One device object of the world format (audio-ctl add-device).
std::string parseDeviceText(const std::string& text, const std::string& origin, SimulatedDeviceConfig& out);
// A status given as a number or a four-character code ("who?").
bool parseStatusCode(const std::string& text, OSStatus& out);

}  // namespace audioserver
