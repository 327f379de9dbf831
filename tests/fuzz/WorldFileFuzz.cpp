// The world-file reader on arbitrary text: the whole world and a single
// device (audio-ctl add-device). A world that parses is built into a server
// state of its own, without touching files: WAV signals and recordings are
// dropped first.
#include "state/ServerState.h"
#include "world/WorldFile.h"

#include <string>

using namespace audioserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  SimulatedDeviceConfig device;
  (void)parseDeviceText(text, "device", device);

  World world;
  if (!parseWorldText(text, "world", world).empty()) return 0;
  for (auto& d : world.devices) {
    d.recordPath.clear();
    if (d.signal.kind == SignalConfig::Kind::Wav) d.signal = SignalConfig{};
  }
  ServerState state;
  (void)applyWorld(state, world, "world");
  return 0;
}
