#include "PublishedDevice.h"

#include "PipeWireGraph.h"
#include "plugins/PlugInDevice.h"
#include "state/ServerState.h"

#include <unistd.h>

namespace audioserver {

std::vector<std::unique_ptr<PublishedDevice>> PublishedDevice::makeAll(PipeWireGraph& graph) {
  std::vector<std::unique_ptr<PublishedDevice>> all;
  for (const auto& d : graph.state().devices())
    if (auto* plugInDevice = dynamic_cast<const PlugInDevice*>(d.get()))
      all.push_back(std::unique_ptr<PublishedDevice>(new PublishedDevice(graph, *plugInDevice)));
  return all;
}

PublishedDevice::PublishedDevice(PipeWireGraph& graph, const PlugInDevice& device)
    : graph_(graph), deviceID_(device.objectID()), uid_(device.uid()), name_(device.name()), format_(device.ioFormat()) {
  // runCycle() receives only a Side, so it finds the device, and which side it is, through owner.
  source_.owner = sink_.owner = this;
  const uint32_t capacity = format_.bufferFrames * DeviceIO::kRingCycles;
  source_.client.deviceID = sink_.client.deviceID = deviceID_;
  source_.client.isInput = true;
  // A direction without channels keeps an invalid ring, which open() and followFormat() skip.
  if (format_.inputChannels > 0) source_.client.ring.create(format_.inputChannels, capacity, format_.sampleRate);
  if (format_.outputChannels > 0) sink_.client.ring.create(format_.outputChannels, capacity, format_.sampleRate);
}

PublishedDevice::~PublishedDevice() {
  source_.node.close();
  sink_.node.close();
}

void PublishedDevice::open() {
  openSide(source_);
  if (sinkOffered_.load()) openSide(sink_);
}

void PublishedDevice::offerSink(bool offered, ChangeList& changes) {
  const bool was = sinkOffered_.exchange(offered);
  if (offered) {
    // Also again after withdrawSinkNow(), when a sink came meanwhile.
    GraphLock lock(graph_.loop());
    openSide(sink_);
    return;
  }
  if (!was) return;
  setStreaming(sink_, false, changes);
  GraphLock lock(graph_.loop());
  sink_.node.close();
}

void PublishedDevice::openSide(Side& sideRef) {
  Side* side = &sideRef;
  if (!graph_.core() || !side->client.ring.valid() || side->node.isOpen()) return;
  {
    const bool source = side == &source_;
    NodeStreamConfig config;
    config.playback = source;  // the source plays the plug-in's input into the graph
    config.rate = format_.sampleRate;
    config.channels = side->client.ring.channels();
    config.streamName = nodeName(source);
    config.mediaClass = source ? "Audio/Source" : "Audio/Sink";
    // The sink is where the microphone's audio goes in: named so, it is not
    // taken for speakers among the desktop's outputs.
    config.description = source ? name_ : name_ + " (microphone feed)";
    config.sessionPriority = source ? 0 : kFeedSinkPriority;
    config.fillMargin = format_.bufferFrames;
    config.runCycle = &PublishedDevice::runCycle;
    config.cycleContext = side;
    side->streaming.store(false, std::memory_order_seq_cst);  // a new node; it streams when linked
    side->node.onStreaming = [this, side](bool streaming) {
      side->streaming.store(streaming, std::memory_order_seq_cst);
      graph_.post([this, side, streaming](ServerState&, ChangeList& changes) { setStreaming(*side, streaming, changes); });
    };
    if (!side->node.open(graph_.core(), config, &side->client.ring))
      std::fprintf(stderr, "audio-server: PipeWire refused the node %s\n", config.streamName.c_str());
  }
}

void PublishedDevice::setStreaming(Side& side, bool streaming, ChangeList&) {
  ServerState& state = graph_.state();
  auto device = state.findDevice(deviceID_);
  if (streaming && !side.attached && device) {
    OSStatus status = 0;
    DeviceIO* io = state.startDeviceIO(*device, status);
    side.attached = io && io->attach(&side.client);
    if (side.attached) side.io.store(io, std::memory_order_seq_cst);
    else state.stopDeviceIOIfIdle(deviceID_);
  } else if (!streaming) {
    // The node stopped streaming (Side::streaming is false already), so a
    // cycle that ran through `running` before the side was attached has left
    // too; it may hold the clock.
    side.io.store(nullptr, std::memory_order_seq_cst);
    waitCycleLeft(side);
    if (DeviceIO* io = state.deviceIO(deviceID_)) {
      io->releaseClock(&side);
      if (side.attached) io->detach(&side.client);
    }
    if (!side.attached) return;
    side.attached = false;
    state.stopDeviceIOIfIdle(deviceID_);
  }
}

void PublishedDevice::waitCycleLeft(Side& side) {
  for (int spins = 0; side.inCycle.load(std::memory_order_seq_cst) != 0; ++spins)
    if (spins > 64) usleep(50);
}

void PublishedDevice::deviceIOChanged(DeviceIO* io) {
  if (!source_.client.ring.valid()) return;
  source_.running.store(io, std::memory_order_seq_cst);
  if (io) return;
  source_.io.store(nullptr, std::memory_order_seq_cst);
  waitCycleLeft(source_);
}

void PublishedDevice::withdraw(ChangeList& changes) {
  {
    // The nodes first: once closed, no cycle of theirs runs, so none takes
    // the clock again (through Side::running) after it is given back below.
    GraphLock lock(graph_.loop());
    source_.node.close();
    sink_.node.close();
    for (Side* side : {&source_, &sink_}) side->streaming.store(false, std::memory_order_seq_cst);
  }
  for (Side* side : {&source_, &sink_}) setStreaming(*side, false, changes);
}

void PublishedDevice::followFormat(ChangeList& changes) {
  auto device = graph_.state().findDevice(deviceID_);
  if (!device) return;
  const DeviceIOFormat now = device->ioFormat();
  if (now.sampleRate == format_.sampleRate) return;
  withdraw(changes);
  // withdraw() released its own lock on return, and open() needs it held.
  GraphLock lock(graph_.loop());
  format_ = now;
  for (Side* side : {&source_, &sink_})
    if (side->client.ring.valid()) side->client.ring.setDeviceRate(format_.sampleRate);
  open();
}

bool PublishedDevice::runCycle(void* context, uint32_t frames, float* audio) {
  Side& side = *static_cast<Side*>(context);
  PublishedDevice& device = *side.owner;
  side.inCycle.store(1, std::memory_order_seq_cst);
  bool ran = false;
  DeviceIO* io = side.io.load(std::memory_order_seq_cst);
  if (!io && side.streaming.load(std::memory_order_seq_cst)) io = side.running.load(std::memory_order_seq_cst);
  if (io) {
    // The source takes the clock from the sink; the sink only a free one.
    const void* from = &side == &device.source_ ? &device.sink_ : nullptr;
    ran = io->takeClock(&side, from) && io->runGraphCycle(&side, frames, audio);
  }
  side.inCycle.store(0, std::memory_order_seq_cst);
  return ran;
}

}  // namespace audioserver
