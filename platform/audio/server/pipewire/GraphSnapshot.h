#pragma once
// A consistent picture of the PipeWire graph, as the graph model hands it to
// the applier after each burst of events: the audio nodes that are devices,
// the desktop's defaults and the graph's clock. Plain values, copied across
// threads.
#include "objects/AudioObject.h"

#include <cstdint>
#include <string>
#include <vector>

namespace audioserver {

// One audio node of the graph as the server lists it.
struct GraphNode {
  uint32_t globalID = 0;
  uint64_t serial = 0;       // object.serial: never repeats, unlike global IDs
  std::string name;          // node.name: the device's UID
  std::string displayName;   // node.description, else node.nick, else node.name
  std::string mediaClass;
  std::string manufacturer;
  UInt32 transportType = 0;
  UInt32 inputChannels = 0;   // a source's capture ports
  UInt32 outputChannels = 0;  // a sink's playback ports
  std::vector<std::string> inputPositions, outputPositions;  // audio.channel of each port
  Float64 rate = 0;  // from the node's format; 0 when the node does not say
  // The session manager's stand-in sink while the graph has none of its own
  // (WirePlumber's virtual "auto_null", "Dummy Output").
  bool sessionFallback = false;
  // Set on the device the applier makes for a sink's monitor while the
  // desktop's default source is that monitor: the sink's node name, which
  // its streams record from (GraphApplier.h).
  std::string monitorOf;
};

struct GraphSnapshot {
  std::vector<GraphNode> nodes;
  std::string defaultSink, defaultSource;  // node names, empty when unset
  Float64 graphRate = 48000;
  UInt32 quantum = 1024;
  bool connected = true;  // false once the connection to PipeWire is lost
};

}  // namespace audioserver
