#pragma once
// The IO of a PipeWire device: one NodeStream per attached client stream,
// each targeting the device's node, so the graph clocks, mixes and converts.
// No thread of the server's own runs for these devices.
//
// Threading: every method runs with ServerState::mutex held and takes the
// graph lock around the pw_stream calls (the documented lock order). The
// streams' process callbacks touch only their clients' rings.
#include "NodeStream.h"
#include "io/DeviceIO.h"

#include <map>
#include <memory>

namespace audioserver {

class PipeWireDevice;
class PipeWireGraph;

class PipeWireDeviceIO : public DeviceIO {
 public:
  PipeWireDeviceIO(PipeWireDevice& device, PipeWireGraph& graph);
  ~PipeWireDeviceIO() override;

  OSStatus start() override;
  void stop() override;
  void resume() override;
  bool attach(ClientStream* stream) override;
  void detach(ClientStream* stream) override;
  bool idle() const override;
  void closeAll() override;

 private:
  PipeWireDevice& pwDevice_;
  PipeWireGraph& graph_;
  std::map<ClientStream*, std::unique_ptr<NodeStream>> streams_;
  uint32_t nextStreamNumber_ = 1;
};

}  // namespace audioserver
