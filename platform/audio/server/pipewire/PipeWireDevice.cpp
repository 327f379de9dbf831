#include "PipeWireDevice.h"

#include "../../wire/DeviceLimits.h"
#include "PipeWireDeviceIO.h"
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

PipeWireDevice::PipeWireDevice(AudioObjectID id, PipeWireGraph& graph, GraphNode node, Float64 rate,
                               UInt32 bufferFrames)
    : AudioDevice(id), graph_(graph), node_(std::move(node)), rate_(rate), bufferFrames_(bufferFrames) {}

std::shared_ptr<PipeWireDevice> PipeWireDevice::make(ServerState& state, PipeWireGraph& graph, const GraphNode& node,
                                                     const GraphSnapshot& snapshot) {
  // Client streams ask the graph for cycles of at most kMaxCycleFrames, so
  // an audio queue's few 10 ms buffers stay a short way ahead of the graph.
  // A graph whose quantum floor is higher runs longer cycles all the same;
  // a queue then hands buffers back early enough to last the cycles it sees.
  const UInt32 cycle = std::min<UInt32>(snapshot.quantum, kMaxCycleFrames);
  std::shared_ptr<PipeWireDevice> d(new PipeWireDevice(state.newObjectID(), graph, node, rateOf(node, snapshot), cycle));
  // One stream per side, as the node's ports make one interleaved side each.
  if (node.inputChannels > 0)
    d->addStream(std::make_shared<AudioStreamObject>(state.newObjectID(), *d, true, node.inputChannels, 1));
  if (node.outputChannels > 0)
    d->addStream(std::make_shared<AudioStreamObject>(state.newObjectID(), *d, false, node.outputChannels, 1));
  return d;
}

bool PipeWireDevice::layoutDiffers(const GraphNode& node) const {
  return node.inputChannels != node_.inputChannels || node.outputChannels != node_.outputChannels;
}

void PipeWireDevice::update(const GraphNode& node, const GraphSnapshot& snapshot, ChangeList& changes) {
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

std::unique_ptr<DeviceIO> PipeWireDevice::makeIO() { return std::make_unique<PipeWireDeviceIO>(*this, graph_); }

void PipeWireDevice::chosenAsDefault(UInt32 defaultSelector) {
  if (defaultSelector == kAudioHardwarePropertyDefaultInputDevice) graph_.setConfiguredDefault(true, node_.name);
  else if (defaultSelector == kAudioHardwarePropertyDefaultOutputDevice) graph_.setConfiguredDefault(false, node_.name);
}

}  // namespace audioserver
