#pragma once
// A hosted plug-in's device made visible to every application of the graph:
// its input side as an Audio/Source node named by the device's UID (what it
// records is what the plug-in hands out), its output side as an Audio/Sink
// node ("<UID>.sink"; what applications play into it reaches the plug-in's
// output). Both carry the device's name as their description and a low
// session priority, so the session manager never makes them the desktop's
// default on its own.
//
// Each side is a client of the plug-in device: a ring attached to the
// device's DeviceIO exactly as a client stream is, while the node is
// streaming (someone records from it or plays into it); the plug-in's IO
// runs only then. The node's process callback moves the audio between the
// graph and that ring, with a fill target that absorbs the two clocks' cycle
// sizes and drift (NodeStream.h).
//
// Threading: made with ServerState::mutex held; opened and destroyed with
// the graph lock held. Attaching and detaching run on the graph's applier
// thread with ServerState::mutex held.
#include "../ClientStream.h"
#include "../DeviceIO.h"
#include "NodeStream.h"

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

  // Graph lock held: publishes the nodes.
  void open();

 private:
  struct Side {
    ClientStream client;
    NodeStream node;
    bool attached = false;  // applier thread
  };
  PublishedDevice(PipeWireGraph& graph, const PlugInDevice& device);
  // Applier thread, ServerState::mutex held.
  void setStreaming(Side& side, bool streaming, ChangeList& changes);

  PipeWireGraph& graph_;
  AudioObjectID deviceID_;
  std::string uid_, name_;
  DeviceIOFormat format_;
  Side source_, sink_;
};

}  // namespace audioserver
