/*
 * Serves a device's clients with one NodeStream apiece, held in a map keyed by client. start() has
 * to run before attach(), which opens streams with the format start() read. Taking an entry out of
 * the map destroys its stream, so that happens under the graph lock.
 */
#include "PipeWireDeviceIO.h"

#include "PipeWireDevice.h"
#include "PipeWireGraph.h"

namespace audioserver {

PipeWireDeviceIO::PipeWireDeviceIO(PipeWireDevice& device, PipeWireGraph& graph)
    : DeviceIO(device), pwDevice_(device), graph_(graph) {}

PipeWireDeviceIO::~PipeWireDeviceIO() { stop(); }

OSStatus PipeWireDeviceIO::start() {
  format_ = device_.ioFormat();
  if (format_.bufferFrames == 0 || !(format_.sampleRate > 0)) return kAudioDeviceUnsupportedFormatError;
  device_.running = true;
  return 0;
}

void PipeWireDeviceIO::stop() {
  GraphLock lock(graph_.loop());
  streams_.clear();
  device_.running = false;
}

void PipeWireDeviceIO::resume() { start(); }

bool PipeWireDeviceIO::attach(ClientStream* stream) {
  const GraphNode& node = pwDevice_.node();
  NodeStreamConfig config;
  config.playback = !stream->isInput;
  config.rate = format_.sampleRate;
  config.channels = stream->isInput ? format_.inputChannels : format_.outputChannels;
  config.positions = stream->isInput ? node.inputPositions : node.outputPositions;
  // The counter keeps names distinct when a client attaches again: stream 7 may be
  // audio-server.7.1 first and audio-server.7.2 next.
  config.streamName = "audio-server." + std::to_string(stream->streamID) + "." + std::to_string(nextStreamNumber_++);
  // A monitor's device records from its sink.
  config.target = node.monitorOf.empty() ? node.name : node.monitorOf;
  config.captureSink = !node.monitorOf.empty();
  config.latencyFrames = format_.bufferFrames;
  config.processID = stream->process ? stream->process->pid() : 0;
  auto nodeStream = std::make_unique<NodeStream>();
  // Taken before core() is read, because the loop thread replaces the core on reconnection. A
  // refused stream never enters the map, so idle() doesn't count it.
  GraphLock lock(graph_.loop());
  if (!nodeStream->open(graph_.core(), config, &stream->ring)) return false;
  streams_[stream] = std::move(nodeStream);
  return true;
}

void PipeWireDeviceIO::detach(ClientStream* stream) {
  GraphLock lock(graph_.loop());
  streams_.erase(stream);
}

bool PipeWireDeviceIO::idle() const { return streams_.empty(); }

void PipeWireDeviceIO::closeAll() {
  GraphLock lock(graph_.loop());
  // Close comes first: after it the process callback no longer runs, so it can't touch a ring
  // already marked closed.
  for (auto& [client, nodeStream] : streams_) {
    nodeStream->close();
    client->ring.markClosed();
  }
  streams_.clear();
}

}  // namespace audioserver
