#pragma once
// A device backed by an audio node of the PipeWire graph (a sink, a source
// or a duplex node). Its identity and layout come from the graph
// (GraphNode); PipeWireGraph's applier makes it, updates it and removes it,
// always with ServerState::mutex held.
//
// IO: every client stream gets a pw_stream of its own that targets this
// node (NodeStream.h), so the graph mixes and clocks the audio; the server's
// own IO thread does not run for these devices.
#include "PipeWireGraph.h"
#include "io/DeviceIO.h"
#include "objects/AudioDevice.h"

#include <memory>
#include <string>
#include <vector>

namespace audioserver {

class PipeWireDevice : public AudioDevice, public DeviceIOMaker {
 public:
  // Makes the device with IDs from the state (called with its lock held).
  static std::shared_ptr<PipeWireDevice> make(ServerState& state, PipeWireGraph& graph, const GraphNode& node,
                                              const GraphSnapshot& snapshot);

  std::string uid() const override { return node_.name; }
  std::string name() const override { return node_.displayName; }
  std::string manufacturer() const override { return node_.manufacturer; }
  UInt32 transportType() const override { return node_.transportType; }
  Float64 nominalSampleRate() const override { return rate_; }
  UInt32 bufferFrameSize() const override { return bufferFrames_; }

  const GraphNode& node() const { return node_; }
  // True when the node's layout no longer fits this device's streams (the
  // device is then replaced).
  bool layoutDiffers(const GraphNode& node) const;
  // Takes the node's new name and rate; records what listeners must re-read.
  void update(const GraphNode& node, const GraphSnapshot& snapshot, ChangeList& changes);

  std::unique_ptr<DeviceIO> makeIO() override;
  static constexpr UInt32 kMaxCycleFrames = 512;
  void chosenAsDefault(UInt32 defaultSelector) override;

 private:
  PipeWireDevice(AudioObjectID id, PipeWireGraph& graph, GraphNode node, Float64 rate, UInt32 bufferFrames);

  PipeWireGraph& graph_;
  GraphNode node_;
  Float64 rate_;
  UInt32 bufferFrames_;
};

}  // namespace audioserver
