#pragma once
// The part of the PipeWire graph that process taps need, kept on the graph's
// loop thread: application output streams (media class Stream/Output/Audio)
// with the process each belongs to, every port, the clients' PIDs, the
// "default" metadata (where a stream's target is set) and the "settings"
// metadata (the graph's rate). Every change reconciles every tap, so streams
// that start later join a tap and streams that end leave it.
//
// A stream's process is the node's application.process.id, else its
// client's application.process.id, else its client's pipewire.sec.pid. A
// stream is tapped only once its process is known.
//
// The graph's processes become process objects of the server (one per PID
// that has a stream, unless a connected client already stands for it), so
// 'id2p' translates them and a tap can leave them out.
//
// Threading: the loop thread (pw_thread_loop) owns every PipeWire object and
// every field here; other threads call in with the loop locked (LoopLock).
// Lock order: ServerState::mutex -> loop lock. The loop thread never takes
// ServerState::mutex: changes to the server's objects go to the StateUpdater.
#include "StateUpdater.h"

#include <pipewire/pipewire.h>

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct pw_metadata;

namespace audioserver {

class MoveJournal;
class PipeWireTap;
struct TapDescriptionFields;

// Holds the loop lock for a scope (recursive: fine on the loop thread too).
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

struct GraphPort {
  uint32_t id = 0;
  uint32_t node = 0;
  bool output = false;
  bool monitor = false;
  bool audio = true;
  std::string channel;  // audio.channel: FL, FR, MONO, ...
};

// A metadata value with its type; absent when the key is not set.
struct MetadataValue {
  std::string type;
  std::string value;
};

class CaptureGraph {
 public:
  // remote: the instance's name as the server was given it (empty: default).
  CaptureGraph(pw_thread_loop* loop, pw_core* core, const std::string& remote, StateUpdater& updater);
  ~CaptureGraph();
  CaptureGraph(const CaptureGraph&) = delete;
  CaptureGraph& operator=(const CaptureGraph&) = delete;

  pw_thread_loop* threadLoop() const { return loop_; }
  pw_loop* loop() const { return pw_thread_loop_get_loop(loop_); }
  pw_core* core() const { return core_; }
  StateUpdater& updater() { return updater_; }
  MoveJournal& journal() { return *journal_; }

  // Loop locked. Makes a tap over the graph; null when PipeWire refuses.
  std::shared_ptr<PipeWireTap> makeTap(AudioObjectID tapObject, const TapDescriptionFields& fields,
                                       std::vector<pid_t> processes);
  // Loop locked: the tap has closed (PipeWireTap::close).
  void forgetTap(PipeWireTap* tap);
  // Graph lock held: the server's connection to PipeWire was lost (core
  // null: every tap detaches from the dead graph, forgetting its moves, and
  // stays the server's tap, silent; the graph's processes go) or made again
  // (core: the graph is watched anew; once its first listing and settings
  // are in, every detached tap makes its capture stream again, at the new
  // graph's rate, and is fed from the streams of its processes there).
  void coreChanged(pw_core* core);
  // Loop locked: every tap lets go of what it changed in the graph and the
  // changes reach PipeWire before this returns (at most timeoutMs). For the
  // server's orderly stop.
  void releaseAll(int timeoutMs);

  // The graph's rate: "clock.force-rate" of the settings metadata when set,
  // else "clock.rate", else 48000.
  uint32_t graphRate() const;
  // The graph's quantum: "clock.force-quantum" when set, else
  // "clock.quantum", else 1024.
  uint32_t graphQuantum() const;

  // Loop thread: the view the taps reconcile against.
  struct StreamNode {
    uint32_t id = 0;
    pid_t pid = 0;
    bool processKnown = false;
  };
  std::vector<StreamNode> outputStreams() const;
  std::vector<GraphPort> portsOf(uint32_t node) const;
  std::optional<MetadataValue> metadataValue(uint32_t subject, const std::string& key) const;
  // Writes (value null: removes) a key of the "default" metadata.
  void setMetadata(uint32_t subject, const char* key, const char* type, const char* value);
  bool hasDefaultMetadata() const { return defaultMetadata_ != nullptr; }
  bool nodeExists(uint32_t id) const;
  uint64_t serialOf(uint32_t node) const;
  // Nodes of our own making (capture streams, private sinks) are never tapped.
  void addOwnNode(uint32_t id) { ownNodes_.insert(id); }
  void removeOwnNode(uint32_t id) { ownNodes_.erase(id); }
  // Loop thread: something changed; every tap catches up.
  void reconcileAll();

 private:
  struct Node;
  struct Client;
  struct Metadata;
  static void onGlobal(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                       const spa_dict* props);
  static void onGlobalRemove(void* data, uint32_t id);
  static void onNodeInfo(void* data, const pw_node_info* info);
  static void onClientInfo(void* data, const pw_client_info* info);
  static int onMetadataProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value);
  static void onCoreDone(void* data, uint32_t id, int seq);
  void bindMetadata(uint32_t id, const std::string& name);
  void watch();
  void unwatch();
  void attachTaps();
  void publishProcesses();

  pw_thread_loop* loop_;
  pw_core* core_;
  StateUpdater& updater_;
  std::unique_ptr<MoveJournal> journal_;
  pw_registry* registry_ = nullptr;
  spa_hook registryListener_{};
  spa_hook coreListener_{};
  std::map<uint32_t, std::unique_ptr<Node>> nodes_;
  std::map<uint32_t, std::unique_ptr<Client>> clients_;
  std::map<uint32_t, GraphPort> ports_;
  std::unique_ptr<Metadata> defaultMetadataHolder_, settingsMetadataHolder_;
  pw_metadata* defaultMetadata_ = nullptr;
  std::map<std::pair<uint32_t, std::string>, MetadataValue> defaultValues_;
  uint32_t clockRate_ = 0, forceRate_ = 0, quantum_ = 0, forceQuantum_ = 0;
  std::set<uint32_t> ownNodes_;
  std::vector<PipeWireTap*> taps_;
  std::map<pid_t, int> publishedProcesses_;  // PID -> output streams
  int pendingSync_ = -1;
  bool synced_ = false;
  // After a new core: two round trips, the first for the listing, the
  // second for what the objects bound on it report (the settings' rate);
  // then detached taps connect again.
  int attachSync_ = -1;
  int attachRound_ = 0;
};

}  // namespace audioserver
