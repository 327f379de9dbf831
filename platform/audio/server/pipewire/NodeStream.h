#pragma once
// One pw_stream of the audio server in the graph, moving audio between the
// graph and one ring: 32-bit float, interleaved, at a fixed rate and channel
// count (PipeWire converts to and from the graph's format).
//
// - Playback (the ring's frames go into the graph): the process callback
//   takes what the graph asks for from the ring, silence for what is
//   missing.
// - Capture (the graph's frames go into the ring): the process callback
//   writes the cycle into the ring, or drops it whole when the ring is full.
// After every cycle the ring is signalled, so the client waiting on it wakes.
//
// A stream either targets a node (a client's stream on a device; linked by
// the session manager to that node only, never moved elsewhere) or is a
// node itself (a published device's source or sink, linked by whoever
// records or plays into it). For a published node the ring has a fill
// target: output starts once a cycle and a margin are buffered and an excess
// (two clocks drifting apart) is dropped back to the target; input starts
// with a margin of silence. A published node may instead run its device's
// cycle itself (runCycle), so the device follows the graph's clock.
//
// Threading: open/close run on any thread with the graph lock held (the loop
// thread owns the pw_stream). The process callback runs on PipeWire's data
// thread: it touches only the ring and preallocated scratch, allocates
// nothing and takes no lock. After close returns the callback no longer
// runs.
#include "../../wire/SharedRing.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

struct pw_stream;
struct pw_core;

namespace audioserver {

struct NodeStreamConfig {
  bool playback = true;    // true: ring -> graph; false: graph -> ring
  double rate = 48000;
  uint32_t channels = 2;
  std::vector<std::string> positions;  // channel names (FL, FR, MONO...); empty: by count
  std::string streamName;             // node.name of the stream
  std::string target;                 // node.name to link to; empty: publish as a node
  bool captureSink = false;           // a capture stream of a sink's monitor (the target a sink)
  std::string mediaClass;             // for a published node: Audio/Source or Audio/Sink
  std::string description;            // node.description of a published node
  int sessionPriority = 0;            // priority.session of a published node
  uint32_t fillMargin = 0;            // published nodes: frames buffered beyond one cycle
  uint32_t latencyFrames = 0;         // node.latency asked of the graph; 0: the graph's
  int processID = 0;                  // the client process the stream plays for (0: none)
  // Published nodes whose device runs its cycles on the graph's clock: called
  // on the data thread each cycle with the frames the graph moves. A source
  // gets the cycle's audio in `audio` and hands it out instead of the ring's
  // (when no cycle ran, the ring serves as usual); a sink has already put its
  // frames in the ring (`audio` is null). True when a cycle ran.
  bool (*runCycle)(void* context, uint32_t frames, float* audio) = nullptr;
  void* cycleContext = nullptr;
};

class NodeStream {
 public:
  NodeStream() = default;
  ~NodeStream();
  NodeStream(const NodeStream&) = delete;
  NodeStream& operator=(const NodeStream&) = delete;

  // Graph lock held. False when PipeWire refuses the stream.
  bool open(pw_core* core, const NodeStreamConfig& config, audiowire::SharedRing* ring);
  // Graph lock held.
  void close();
  // Graph lock held: open() succeeded and close() has not run since.
  bool isOpen() const { return impl_ != nullptr; }

  // Called on the loop thread when the stream starts or stops streaming
  // (published nodes: someone links to them or leaves).
  std::function<void(bool streaming)> onStreaming;
  // Called on the loop thread when the stream fails or its target goes.
  std::function<void()> onEnded;

  struct Impl;

 private:
  Impl* impl_ = nullptr;
};

}  // namespace audioserver
