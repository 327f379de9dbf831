#pragma once
// The applier: turns consistent pictures of the graph (GraphSnapshot) into
// the server's devices and defaults. A node seen for the first time becomes
// a device; one seen again keeps its device (its name and rate follow) unless
// its layout changed, which replaces it; a node gone takes its device with
// it. Defaults follow the desktop's choice when it names a device of that
// side, else stay while the device stays, else fall to the first device of
// that side; without the graph no device is the desktop's default.
//
// A sink's monitor as the desktop's default source (pactl: "NAME.monitor")
// is listed as a device of its own while it is the default: UID
// "NAME.monitor", named "Monitor of " and the sink's name, an input of the
// sink's channels recording what plays into the sink; it is the default
// input. Any other time a sink's monitor is no input device.
//
// Threads: every call runs with ServerState::mutex held (in the server, on
// the graph's StateUpdater thread). It never touches PipeWire: the devices
// come from the maker it is given.
#include "GraphDevice.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace audioserver {

class ServerState;

class GraphApplier {
 public:
  // Makes the device of a node seen for the first time (ServerState::mutex held).
  using MakeDevice = std::function<std::shared_ptr<GraphDevice>(const GraphNode& node, const GraphSnapshot& snapshot)>;

  GraphApplier(ServerState& state, MakeDevice make);
  GraphApplier(const GraphApplier&) = delete;
  GraphApplier& operator=(const GraphApplier&) = delete;

  // ServerState::mutex held: devices and defaults in line with the
  // snapshot; every change listeners must hear of goes into changes.
  void apply(const GraphSnapshot& given, ChangeList& changes);

 private:
  ServerState& state_;
  MakeDevice make_;
  std::map<uint64_t, std::shared_ptr<GraphDevice>> devices_;  // by node serial
};

}  // namespace audioserver
