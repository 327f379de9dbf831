#pragma once
// A device of the graph (GraphDevice.h) as the running server has it: IO
// through the graph and the desktop's defaults written back.
//
// IO: every client stream gets a pw_stream of its own that targets this
// node (NodeStream.h), so the graph mixes and clocks the audio; the server's
// own IO thread does not run for these devices.
#include "GraphDevice.h"
#include "io/DeviceIO.h"

#include <memory>

namespace audioserver {

class PipeWireGraph;

class PipeWireDevice : public GraphDevice, public DeviceIOMaker {
 public:
  // Makes the device with IDs from the state (called with its lock held).
  static std::shared_ptr<PipeWireDevice> make(ServerState& state, PipeWireGraph& graph, const GraphNode& node,
                                              const GraphSnapshot& snapshot);

  std::unique_ptr<DeviceIO> makeIO() override;
  void chosenAsDefault(UInt32 defaultSelector) override;

 private:
  PipeWireDevice(AudioObjectID id, PipeWireGraph& graph, const GraphNode& node, const GraphSnapshot& snapshot);

  PipeWireGraph& graph_;
};

}  // namespace audioserver
