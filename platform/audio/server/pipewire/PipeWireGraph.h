#pragma once
// The audio server's view of a PipeWire graph: on the server's one PipeWire
// connection (PipeWireConnection.h: one pw_thread_loop), it watches the
// graph's audio nodes and the "default" metadata, and keeps the server's
// devices and defaults in step with them.
//
// It is three parts: the graph model (GraphModel.h) on the loop thread,
// the applier (GraphApplier.h) that turns the model's snapshots into
// devices and defaults, and this class, which owns both, keeps the
// connection (losing it, connecting again), publishes the hosted plug-ins'
// devices as nodes (PublishedDevice.h) and writes the user's defaults.
//
// Threads and locks:
// - The loop thread owns every PipeWire object. Registry, node and metadata
//   events update the graph model; a core sync after each burst of events
//   marks a consistent picture, which is handed to the applier as a
//   GraphSnapshot.
// - The applier runs on a StateUpdater thread with ServerState::mutex held,
//   and the changes it records are published. The loop thread never takes
//   ServerState::mutex, because request threads take the loop lock while
//   they hold it (opening a stream, writing a default): the order is
//   ServerState::mutex, then the loop lock.
// - Real-time process callbacks of streams run on PipeWire's data thread and
//   touch only their own rings.
#include "GraphApplier.h"
#include "GraphSnapshot.h"
#include "StateUpdater.h"
#include "objects/AudioObject.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct spa_source;

namespace audioserver {

class ServerState;
struct GraphModel;
class PublishedDevice;
class DeviceIO;

// Holds the thread loop's lock for a scope (recursive; callbacks of the loop
// thread already hold it).
class GraphLock {
 public:
  explicit GraphLock(pw_thread_loop* loop);
  ~GraphLock();
  GraphLock(const GraphLock&) = delete;
  GraphLock& operator=(const GraphLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

class PipeWireGraph {
 public:
  // Watches the graph of the server's PipeWire connection (the loop and the
  // context stay the connection's; the core becomes the graph's), waits for
  // the first complete listing and adds its devices to the state. Null and
  // the cause in error when the graph does not answer; remote is the
  // instance as the server was given it (empty: PipeWire's rule), shown
  // names it in that text.
  //
  // When the connection is lost (PipeWire ended or restarted) the graph says
  // so once on standard error, takes the graph's devices and the defaults
  // away, withdraws the published nodes (their plug-in devices run on their
  // own clock meanwhile) and connects again with a short back-off; once an
  // instance answers, devices, defaults and nodes come back and listeners
  // hear of every change.
  static std::unique_ptr<PipeWireGraph> start(ServerState& state, pw_thread_loop* loop, pw_context* context,
                                              pw_core* core, const std::string& remote, const std::string& shown,
                                              std::string& error);
  ~PipeWireGraph();
  PipeWireGraph(const PipeWireGraph&) = delete;
  PipeWireGraph& operator=(const PipeWireGraph&) = delete;

  // Where changes made outside a request go (the server's publish).
  void setPublisher(std::function<void(const ChangeList&)> publisher);

  // Told of the connection's core, graph lock held: null once the connection
  // is lost (with ServerState::mutex held too), before the old core goes;
  // the new one once PipeWire answers again. Set once, before the server
  // accepts connections.
  void setCoreListener(std::function<void(pw_core* core)> listener);

  // Makes nodes of the hosted plug-ins' devices (see PublishedDevice.h).
  // Called once after the plug-ins are loaded, without ServerState::mutex.
  void publishPlugInDevices();
  // A plug-in device's rate may have changed: its nodes follow. Any thread; never blocks.
  void followDeviceFormat(AudioObjectID device);

  // A hosted plug-in's device was chosen as a default: the desktop's choice
  // becomes its published node (the source for input, the sink for
  // output). ServerState::mutex held.
  void plugInDeviceChosenAsDefault(AudioObjectID device, UInt32 defaultSelector);
  // ServerState::mutex held: a plug-in device's IO started (io) or is about
  // to stop (nullptr); see PublishedDevice::deviceIOChanged.
  void plugInDeviceIO(AudioObjectID device, DeviceIO* io);

  // Writes the user's choice of default ("default.configured.audio.sink" or
  // ".source") for a node name. Called with ServerState::mutex held.
  void setConfiguredDefault(bool input, const std::string& nodeName);

  // Work for the applier thread: runs with ServerState::mutex held; what it
  // records is published afterwards. Any thread; never blocks.
  void post(StateUpdater::Job work) { updater_.post(std::move(work)); }

  pw_thread_loop* loop() const { return loop_; }
  // Graph lock held: the current core, null while PipeWire is away.
  pw_core* core() const { return core_; }
  ServerState& state() const { return state_; }

 private:
  explicit PipeWireGraph(ServerState& state);
  void publish(const ChangeList& changes);
  // Applier thread, ServerState::mutex held: the snapshot applied, and
  // start() told of it.
  void applySnapshot(const GraphSnapshot& snapshot, ChangeList& changes);
  // Loop thread, graph lock held: watch the graph on the current core.
  void watchCore();
  // Loop thread: PipeWire hung up.
  void connectionLost(const char* why);
  // Applier thread, ServerState::mutex held: lets go of the lost core and
  // starts trying to connect again.
  void dropCore(ChangeList& changes);
  // Loop thread: one attempt to connect again; on failure the next is armed.
  void tryReconnect();
  void armRetry();

  ServerState& state_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  std::string remote_;
  spa_source* retry_ = nullptr;  // the reconnection timer, on the loop
  int retryDelayMs_ = 0;
  std::function<void(pw_core*)> coreListener_;  // graph lock
  std::unique_ptr<GraphModel> model_;

  std::mutex publisherMutex_;
  std::function<void(const ChangeList&)> publisher_;

  // The first snapshot's arrival, for start().
  std::mutex appliedMutex_;
  std::condition_variable applied_;
  uint64_t snapshotsApplied_ = 0;  // under appliedMutex_

  GraphApplier applier_;  // applier thread only, state mutex held

  // Applier thread (ServerState::mutex held), and the loop thread with the
  // graph lock when it connects again.
  std::vector<std::unique_ptr<PublishedDevice>> published_;
  bool otherSinks_ = false;  // ServerState::mutex: the latest snapshot has a sink of its own
  StateUpdater updater_;  // last: its thread stops before the rest goes
};

}  // namespace audioserver
