/*
 * Builds a server device from a graph node, gives it IO that runs through the graph, and writes
 * its choice as a default back there. The constructor is private, so make() is the way in: it
 * takes the object ID from the state and adds the node's streams before returning the device.
 */
#include "PipeWireDevice.h"

#include "PipeWireDeviceIO.h"
#include "PipeWireGraph.h"
#include "state/ServerState.h"

namespace audioserver {

PipeWireDevice::PipeWireDevice(AudioObjectID id, PipeWireGraph& graph, const GraphNode& node,
                               const GraphSnapshot& snapshot)
    : GraphDevice(id, node, snapshot), graph_(graph) {}

std::shared_ptr<PipeWireDevice> PipeWireDevice::make(ServerState& state, PipeWireGraph& graph, const GraphNode& node,
                                                     const GraphSnapshot& snapshot) {
  std::shared_ptr<PipeWireDevice> d(new PipeWireDevice(state.newObjectID(), graph, node, snapshot));
  d->addNodeStreams(state);
  return d;
}

std::unique_ptr<DeviceIO> PipeWireDevice::makeIO() { return std::make_unique<PipeWireDeviceIO>(*this, graph_); }

void PipeWireDevice::chosenAsDefault(UInt32 defaultSelector) {
  // The desktop names a monitor by its sink.
  const std::string& source = node().monitorOf.empty() ? node().name : node().monitorOf;
  // A node "a" with monitorOf "b" writes "b" as the input default. Other selectors write nothing.
  if (defaultSelector == kAudioHardwarePropertyDefaultInputDevice) graph_.setConfiguredDefault(true, source);
  else if (defaultSelector == kAudioHardwarePropertyDefaultOutputDevice) graph_.setConfiguredDefault(false, node().name);
}

}  // namespace audioserver
