#pragma once
// A device that stands for an audio node of the PipeWire graph (a sink, a
// source or a duplex node): its identity, layout and rate as the graph gives
// them (GraphNode), one stream per side. The applier (GraphApplier.h) makes,
// updates and removes these, always with ServerState::mutex held; what a
// device of the running server adds to it, IO through the graph, is
// PipeWireDevice's.
#include "GraphSnapshot.h"
#include "objects/AudioDevice.h"

#include <memory>

namespace audioserver {

class ServerState;

class GraphDevice : public AudioDevice {
 public:
  // A device of the node without IO of its own, IDs from the state (its
  // lock held).
  static std::shared_ptr<GraphDevice> make(ServerState& state, const GraphNode& node, const GraphSnapshot& snapshot);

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

  // Client streams ask the graph for cycles of at most this many frames.
  static constexpr UInt32 kMaxCycleFrames = 512;

 protected:
  GraphDevice(AudioObjectID id, const GraphNode& node, const GraphSnapshot& snapshot);
  // One stream per side of the node, IDs from the state.
  void addNodeStreams(ServerState& state);

 private:
  GraphNode node_;
  Float64 rate_;
  UInt32 bufferFrames_;
};

}  // namespace audioserver
