#include "GraphDevice.h"

#include "../../wire/DeviceLimits.h"
#include "state/ServerState.h"

#include <algorithm>

namespace audioserver {

static Address globalAddress(UInt32 selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// The node's own rate, else the graph's, else 48000: a rate outside the
// device limits (a node may claim 1 Hz) is never listed, since no stream of a
// client could run at it; the graph converts from the rate listed.
static Float64 rateOf(const GraphNode& node, const GraphSnapshot& snapshot) {
  if (audiowire::deviceRateFits(node.rate)) return node.rate;
  return audiowire::deviceRateFits(snapshot.graphRate) ? snapshot.graphRate : 48000;
}

// Client streams ask the graph for cycles of at most kMaxCycleFrames, so an
// audio queue's few 10 ms buffers stay a short way ahead of the graph. A
// graph whose quantum floor is higher runs longer cycles all the same; a
// queue then hands buffers back early enough to last the cycles it sees.
GraphDevice::GraphDevice(AudioObjectID id, const GraphNode& node, const GraphSnapshot& snapshot)
    : AudioDevice(id),
      node_(node),
      rate_(rateOf(node, snapshot)),
      bufferFrames_(std::min<UInt32>(snapshot.quantum, kMaxCycleFrames)) {}

std::shared_ptr<GraphDevice> GraphDevice::make(ServerState& state, const GraphNode& node,
                                               const GraphSnapshot& snapshot) {
  std::shared_ptr<GraphDevice> d(new GraphDevice(state.newObjectID(), node, snapshot));
  d->addNodeStreams(state);
  return d;
}

void GraphDevice::addNodeStreams(ServerState& state) {
  // One stream per side, as the node's ports make one interleaved side each.
  if (node_.inputChannels > 0)
    addStream(std::make_shared<AudioStreamObject>(state.newObjectID(), *this, true, node_.inputChannels, 1));
  if (node_.outputChannels > 0)
    addStream(std::make_shared<AudioStreamObject>(state.newObjectID(), *this, false, node_.outputChannels, 1));
}

bool GraphDevice::layoutDiffers(const GraphNode& node) const {
  return node.inputChannels != node_.inputChannels || node.outputChannels != node_.outputChannels;
}

void GraphDevice::update(const GraphNode& node, const GraphSnapshot& snapshot, ChangeList& changes) {
  if (node.displayName != node_.displayName) changes.push_back({objectID(), globalAddress(kAudioObjectPropertyName)});
  const Float64 rate = rateOf(node, snapshot);
  if (rate != rate_) {
    rate_ = rate;
    for (UInt32 sel : {kAudioDevicePropertyNominalSampleRate, kAudioDevicePropertyActualSampleRate})
      changes.push_back({objectID(), globalAddress(sel)});
    for (const auto& s : streams()) changes.push_back({s->objectID(), globalAddress(kAudioStreamPropertyVirtualFormat)});
  }
  node_ = node;
}

}  // namespace audioserver
