#pragma once
// A hosted plug-in's device made visible to every application of the graph:
// its input side as an Audio/Source node named by the device's UID (what it
// records is what the plug-in hands out), its output side as an Audio/Sink
// node ("<UID>.sink"; what applications play into it reaches the plug-in's
// output). Both carry the device's name as their description; the source
// a session priority of 0, below the desktop's microphones.
//
// The sink is where the microphone's audio goes in, never the desktop's
// speakers: it is described as "NAME (microphone feed)", its session
// priority is far below that of any sink (WirePlumber ranks a sink that
// names no priority at -1, the user's choice of a default tens of
// thousands above), and it is in the graph only while the graph has
// another sink: the session manager makes the only sink left the default
// output and moves every playing stream into it. WirePlumber's fallback
// sink ("Dummy Output", which it makes a second after the last sink went
// and removes a second after another came) is no other sink: counted, the
// two would take turns. Streams aimed at it (a player given its name)
// reach it whenever it is there.
//
// Each side is a client of the plug-in device: a ring attached to the
// device's DeviceIO exactly as a client stream is, while the node is
// streaming (someone records from it or plays into it); the plug-in's IO
// runs only then. While a side streams, the graph's clock runs the plug-in's
// cycles: the node's process callback runs one device cycle of the graph's
// size (DeviceIO::runGraphCycle), so the plug-in never drifts from the graph
// and its audio reaches the graph in the cycle it was made. The source holds
// the clock whenever it streams (it takes it from the sink); the sink holds
// it only while alone, its frames going through its ring into the cycle's
// mix. With neither streaming the plug-in runs on its own clock for the
// server's clients. The graph's cycles may be longer or shorter than the
// plug-in's own; its clients' queues follow the cycle length they see.
//
// A recorder joining the source hears the device from the source's first
// cycle: while the device's IO runs (for play-mic, say), the source knows it
// (deviceIOChanged) and runs the device's cycles from the moment its node
// streams, before the applier thread has attached it (which, on a loaded
// machine, can come tens of milliseconds later: the node served silence
// until then).
//
// Threading: made with ServerState::mutex held; opened and destroyed with
// the graph lock held. Attaching and detaching run on the graph's applier
// thread with ServerState::mutex held; a side's process callback reaches the
// DeviceIO only through Side::io or, while its node streams, Side::running,
// and whoever clears either waits for it to leave.
#include "NodeStream.h"
#include "io/ClientStream.h"
#include "io/DeviceIO.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace audioserver {

class PipeWireGraph;
class PlugInDevice;

class PublishedDevice {
 public:
  // One for each plug-in device of the state (ServerState::mutex held).
  static std::vector<std::unique_ptr<PublishedDevice>> makeAll(PipeWireGraph& graph);
  ~PublishedDevice();
  PublishedDevice(const PublishedDevice&) = delete;
  PublishedDevice& operator=(const PublishedDevice&) = delete;

  // Graph lock held: publishes the nodes (nothing while PipeWire is away),
  // the sink only while it is offered.
  void open();
  // ServerState::mutex held, on the applier thread or before the first
  // open(): whether the graph has a sink besides ours; the sink side is
  // published or withdrawn to match.
  void offerSink(bool offered, ChangeList& changes);
  // Loop thread, graph lock held: the graph's last other sink went; the
  // sink's node goes now, its IO when the applier withdraws it.
  void withdrawSinkNow() { sink_.node.close(); }
  // Far below any sink's priority.session (see above).
  static constexpr int kFeedSinkPriority = -100000;
  // Applier thread, ServerState::mutex held: takes the nodes out of the
  // graph; the device's IO goes back to its own clock for its other clients.
  void withdraw(ChangeList& changes);
  AudioObjectID deviceID() const { return deviceID_; }
  // The node.name of its source (input) or sink.
  std::string nodeName(bool input) const { return input ? uid_ : uid_ + ".sink"; }
  // Applier thread, ServerState::mutex held: when the device's rate changed,
  // the nodes are made again at the new rate (PipeWire converts to the
  // graph's); whoever was linked to them links anew.
  void followFormat(ChangeList& changes);
  // ServerState::mutex held: the device's IO started (io) or is about to
  // stop (nullptr). Once it returns with nullptr no cycle uses the old IO.
  void deviceIOChanged(DeviceIO* io);

 private:
  struct Side {
    PublishedDevice* owner = nullptr;
    ClientStream client;
    NodeStream node;
    bool attached = false;  // applier thread
    // The running DeviceIO while attached; the callback marks itself inside.
    std::atomic<DeviceIO*> io{nullptr};
    // The source only: the device's running DeviceIO, attached or not, and
    // whether the node streams (set on the loop thread, before the applier
    // hears of it). A streaming source runs cycles through it.
    std::atomic<DeviceIO*> running{nullptr};
    std::atomic<bool> streaming{false};
    std::atomic<uint32_t> inCycle{0};
  };
  // The nodes' data thread.
  static bool runCycle(void* side, uint32_t frames, float* audio);
  PublishedDevice(PipeWireGraph& graph, const PlugInDevice& device);
  // Applier thread, ServerState::mutex held.
  void setStreaming(Side& side, bool streaming, ChangeList& changes);
  // ServerState::mutex held: no cycle of the side runs once it returns
  // (until io or running is set again).
  static void waitCycleLeft(Side& side);
  // Graph lock held: the side's node, unless it is open already.
  void openSide(Side& side);

  PipeWireGraph& graph_;
  AudioObjectID deviceID_;
  std::string uid_, name_;
  DeviceIOFormat format_;
  Side source_, sink_;
  std::atomic<bool> sinkOffered_{false};  // written under ServerState::mutex, read by open()
};

}  // namespace audioserver
