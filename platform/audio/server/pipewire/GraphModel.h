#pragma once
// The loop thread's model of the PipeWire graph: on one core it watches the
// registry's audio nodes, their ports and devices, the "default" metadata
// (the desktop's defaults) and the "settings" metadata (the graph's clock).
// A core sync after each burst of events marks a consistent picture, which
// it hands on as a GraphSnapshot.
//
// Threads: everything runs on the connection's loop thread with the graph
// lock held (PipeWireGraph.h); the model never takes ServerState::mutex.
#include "GraphSnapshot.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace audioserver {

struct GraphModel {
  using Props = std::map<std::string, std::string>;

  // Given by the owner; both run on the loop thread.
  std::function<void(GraphSnapshot)> onSnapshot;  // a consistent picture after a burst of events
  std::function<void(const char* why)> onLost;    // PipeWire hung up
  // The last sink of the graph went (the server's own and the session
  // manager's stand-in not counted), told at once, before the snapshot.
  std::function<void()> onLastSinkGone;

  // Makes the model's timer on the loop; before the first watch().
  void start(pw_loop* loop);
  // Watches the graph on core (a fresh one after destroyAll()).
  void watch(pw_core* core);
  // Lets go of every binding of the current core; the core stays the owner's.
  void destroyAll();
  // Removes the timer; after destroyAll().
  void stop();
  GraphSnapshot snapshot() const;
  // The binding of the "default" metadata, null when there is none.
  pw_metadata* defaultsMetadata() const;

  // ---- the records, for the event handlers of GraphModel.cpp -----------------
  struct Bound {
    GraphModel* model = nullptr;
    uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    Props props;
    // Stops listening and destroys the proxy.
    void unbind() {
      spa_hook_remove(&listener);
      if (proxy) pw_proxy_destroy(proxy);
      proxy = nullptr;
    }
  };
  struct Node : Bound {
    Props globalProps;
    Float64 formatRate = 0;
  };
  struct Port {
    uint32_t nodeID = 0;
    uint32_t portID = 0;
    bool output = false;
    bool monitor = false;
    std::string channel;
  };
  struct Metadata : Bound {
    std::string name;
    std::string sink, source;  // "default": the node names it gives, empty when unset
    int syncSeq = 0;           // a fresh binding: the sync that completes its first listing
  };

  pw_loop* loop = nullptr;
  pw_core* core = nullptr;  // the core watched
  pw_registry* registry = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  std::map<uint32_t, std::unique_ptr<Node>> nodes;
  std::map<uint32_t, std::unique_ptr<Bound>> devices;
  std::map<uint32_t, Port> ports;
  std::map<uint32_t, std::unique_ptr<Metadata>> metadata;
  Metadata* defaults = nullptr;          // the binding of "default" in use
  std::unique_ptr<Metadata> rereading;   // a fresh one of the same, until its listing is in
  spa_source* rereadTimer = nullptr;
  Float64 clockRate = 48000, forceRate = 0;
  UInt32 clockQuantum = 1024, forceQuantum = 0;
  int pendingSync = 0;
  bool connected = true;
  bool coreWatched = false;  // coreListener is on the current core

  void scheduleSnapshot() { pendingSync = pw_core_sync(core, PW_ID_CORE, pendingSync); }
  // PipeWire passes a change of an exported metadata on only to the bindings
  // that are not waiting for a listing of their own: one that comes while
  // another client binds it (as every client does at a restart) never
  // reaches a binding made earlier. The defaults are read afresh from a new
  // binding once the graph's nodes have been quiet for a while, which is when
  // the session manager has made its choice.
  void rereadDefaultsSoon();
  // A binding of the metadata global id, listened to; null when it cannot be bound.
  std::unique_ptr<Metadata> bindMetadata(uint32_t id, const std::string& name);
  void rereadDefaults();
  bool rereadDone(int seq);
  GraphNode describe(const Node& node) const;
};

}  // namespace audioserver
