#include "GraphApplier.h"

#include "state/ServerState.h"

#include <set>

namespace audioserver {

static Address systemAddress(UInt32 selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

GraphApplier::GraphApplier(ServerState& state, MakeDevice make) : state_(state), make_(std::move(make)) {}

// The device that stands for a sink's monitor (see GraphApplier.h); its
// serial is the sink's with a bit no node's serial has.
static GraphNode monitorNode(const GraphNode& sink) {
  GraphNode m;
  m.globalID = sink.globalID;
  m.serial = sink.serial | (uint64_t{1} << 62);
  m.name = sink.name + ".monitor";
  m.displayName = "Monitor of " + sink.displayName;
  m.mediaClass = "Audio/Source";
  m.manufacturer = sink.manufacturer;
  m.transportType = sink.transportType;
  m.inputChannels = sink.outputChannels;
  m.inputPositions = sink.outputPositions;
  m.rate = sink.rate;
  m.monitorOf = sink.name;
  return m;
}

void GraphApplier::apply(const GraphSnapshot& given, ChangeList& changes) {
  // The desktop's default source may be a sink's monitor: the node it names
  // is a sink.
  GraphSnapshot snapshot = given;
  for (const GraphNode& node : given.nodes)
    if (!given.defaultSource.empty() && node.name == given.defaultSource && node.inputChannels == 0 &&
        node.outputChannels > 0) {
      snapshot.nodes.push_back(monitorNode(node));
      snapshot.defaultSource = snapshot.nodes.back().name;
      break;
    }
  std::set<uint64_t> seen;
  for (const GraphNode& node : snapshot.nodes) {
    seen.insert(node.serial);
    auto it = devices_.find(node.serial);
    if (it != devices_.end() && it->second->layoutDiffers(node)) {
      state_.removeDevice(it->second->objectID(), changes);
      devices_.erase(it);
      it = devices_.end();
    }
    if (it == devices_.end()) {
      auto device = make_(node, snapshot);
      state_.addDevice(device, changes);
      devices_[node.serial] = device;
    } else {
      it->second->update(node, snapshot, changes);
    }
  }
  for (auto it = devices_.begin(); it != devices_.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    state_.removeDevice(it->second->objectID(), changes);
    it = devices_.erase(it);
  }

  // Defaults: the graph's choice when it names a device of that side; else
  // the server's record while it stays valid; else the first of that side.
  auto choose = [&](AudioObjectID current, const std::string& name, bool input) -> AudioObjectID {
    // Without the desktop's graph no device is the desktop's default.
    if (!snapshot.connected) return kAudioObjectUnknown;
    const auto& all = state_.devices();
    for (const auto& d : all)
      if (!name.empty() && d->uid() == name && d->privateOwnerPID() == 0 && d->channelCount(input) > 0)
        return d->objectID();
    if (auto d = state_.findDevice(current); d && d->channelCount(input) > 0) return current;
    for (const auto& d : all)
      if (d->privateOwnerPID() == 0 && d->channelCount(input) > 0) return d->objectID();
    return kAudioObjectUnknown;
  };
  auto set = [&](AudioObjectID& slot, AudioObjectID id, UInt32 selector) {
    if (slot == id) return;
    slot = id;
    changes.push_back({kAudioObjectSystemObject, systemAddress(selector)});
  };
  set(state_.defaultInput, choose(state_.defaultInput, snapshot.defaultSource, true),
      kAudioHardwarePropertyDefaultInputDevice);
  const AudioObjectID output = choose(state_.defaultOutput, snapshot.defaultSink, false);
  set(state_.defaultOutput, output, kAudioHardwarePropertyDefaultOutputDevice);
  set(state_.defaultSystemOutput, output, kAudioHardwarePropertyDefaultSystemOutputDevice);
}

}  // namespace audioserver
