/*
 * Mirrors the PipeWire graph for the server and keeps its process taps in step with it. Registry
 * events fill maps of stream nodes, clients, ports and metadata; later info events add the PIDs,
 * and such changes lead to reconcileAll for the taps and publishProcesses for the server's process
 * objects. The maps belong to the loop thread: callbacks use them directly, while makeTap,
 * releaseAll, the constructor and the destructor take LoopLock. When the connection goes,
 * coreChanged empties the maps but keeps the taps, and attachTaps connects them again once the new
 * graph has been listed.
 */
#include "CaptureGraph.h"

#include "GraphProcesses.h"
#include "MoveRestorer.h"
#include "PipeWireTap.h"
#include "ProcessTree.h"

#include <pipewire/extensions/metadata.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <unistd.h>

namespace audioserver {

namespace {

const char* lookup(const spa_dict* props, const char* key) { return props ? spa_dict_lookup(props, key) : nullptr; }

// Reads leading decimal digits and ignores what follows, so "48000 Hz" gives 48000. Text with no
// digits leaves end at text and gives the fallback, which keeps a real "0" distinct from an
// unreadable value.
uint32_t numberOr(const char* text, uint32_t fallback) {
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  return end != text ? static_cast<uint32_t>(value) : fallback;
}

// Returns 0 for an unknown PID. The upper bound keeps the signed cast from going negative: "-1"
// parses to 0xFFFFFFFF and comes back as 0.
pid_t pidOf(const spa_dict* props, const char* key) {
  const uint32_t pid = numberOr(lookup(props, key), 0);
  return pid > 0 && pid < 0x40000000u ? static_cast<pid_t>(pid) : 0;
}

// Accepts playback and recording streams alike: "Stream/Output/Audio" and "Stream/Input/Audio"
// pass, "Audio/Sink" fails on the prefix and "Stream/Output/Video" on the suffix.
bool isAudioStream(const char* mediaClass) {
  if (mediaClass == nullptr) return false;
  const std::string c = mediaClass;
  return c.rfind("Stream/", 0) == 0 && c.size() >= 6 && c.compare(c.size() - 6, 6, "/Audio") == 0;
}

}  // namespace

// Held by unique_ptr because PipeWire keeps the address of the listener and of the node itself as
// callback data. Neither may move, and the hook must be removed before the node is freed.
struct CaptureGraph::Node {
  CaptureGraph* graph = nullptr;
  uint32_t id = 0;
  uint32_t client = SPA_ID_INVALID;
  uint64_t serial = 0;
  bool output = false;  // Stream/Output/Audio
  pid_t pid = 0;        // the node's own application.process.id
  // Until the first info event, a pid of 0 means "not known yet" rather than "has none";
  // outputStreams passes that difference on as processKnown.
  bool infoSeen = false;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
};

// Supplies the PID for nodes that carry none of their own, found through Node::client.
struct CaptureGraph::Client {
  CaptureGraph* graph = nullptr;
  uint32_t id = 0;
  pid_t pid = 0;
  bool infoSeen = false;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
};

struct CaptureGraph::Metadata {
  CaptureGraph* graph = nullptr;
  uint32_t id = 0;
  bool isDefault = false;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
};

// The lock keeps the loop thread from dispatching events while the listeners are being attached.
CaptureGraph::CaptureGraph(pw_thread_loop* loop, pw_core* core, const std::string& remote, StateUpdater& updater)
    : loop_(loop), core_(core), updater_(updater), journal_(std::make_unique<MoveJournal>(remote)) {
  LoopLock lock(loop_);
  watch();
}

// The event tables are static because PipeWire stores a pointer to them, not a copy, for as long
// as the listener is attached.
void CaptureGraph::watch() {
  static const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = &CaptureGraph::onGlobal;
    e.global_remove = &CaptureGraph::onGlobalRemove;
    return e;
  }();
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = &CaptureGraph::onCoreDone;
    return e;
  }();
  pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
  // A new registry announces the objects that already exist as well as later ones, so onGlobal
  // needs no separate first listing.
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  if (registry_ != nullptr) pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
}

CaptureGraph::~CaptureGraph() {
  LoopLock lock(loop_);
  // Taps are released before unwatch, while the node map and the metadata proxy that setMetadata
  // writes through still exist. A copy is walked so that a tap may leave taps_ through forgetTap
  // during the call.
  for (PipeWireTap* tap : std::vector<PipeWireTap*>(taps_)) tap->release();
  taps_.clear();
  unwatch();
}

// A null core means the connection is gone. The old core's hooks and proxies are dropped while
// core_ still points to it; only then is the new core stored and watched.
void CaptureGraph::coreChanged(pw_core* core) {
  if (core_ != nullptr) {
    // The taps stay the server's; only what they had in the dead graph goes.
    for (PipeWireTap* tap : taps_) tap->detach();
    unwatch();
    // The graph's processes went with it.
    publishProcesses();
  }
  core_ = core;
  // -1 means that no attach is waiting, so a late answer to an earlier sync starts nothing.
  attachSync_ = -1;
  if (core_ == nullptr) return;
  watch();
  if (taps_.empty()) return;
  attachRound_ = 0;
  attachSync_ = pw_core_sync(core_, PW_ID_CORE, 0);
  // If the sync cannot be sent, no answer will come to trigger the attach, so it happens at once.
  if (attachSync_ < 0) attachTaps();
}

// Loop thread: the new graph is listed; every detached tap makes its capture
// stream on it, at its rate, and links to its processes' streams once its
// ports appear.
void CaptureGraph::attachTaps() {
  attachSync_ = -1;
  const uint32_t rate = graphRate();
  for (PipeWireTap* tap : std::vector<PipeWireTap*>(taps_)) {
    if (tap->attached()) continue;
    tap->rateChanged(rate);
    // Refused: it stays detached and silent, and is tried again after the
    // next restart.
    if (!tap->connect()) tap->detach();
  }
}

// Each hook is unlinked before its proxy is destroyed, and the maps are cleared only afterwards
// because the hooks live inside their entries. taps_ and publishedProcesses_ are left alone: the
// taps outlive the graph, and the next publishProcesses compares against the old list.
void CaptureGraph::unwatch() {
  for (auto& [id, node] : nodes_) {
    spa_hook_remove(&node->listener);
    pw_proxy_destroy(node->proxy);
  }
  for (auto& [id, client] : clients_) {
    spa_hook_remove(&client->listener);
    pw_proxy_destroy(client->proxy);
  }
  for (auto* holder : {defaultMetadataHolder_.get(), settingsMetadataHolder_.get()}) {
    if (holder == nullptr) continue;
    spa_hook_remove(&holder->listener);
    pw_proxy_destroy(holder->proxy);
  }
  if (registry_ != nullptr) {
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
  }
  spa_hook_remove(&coreListener_);
  nodes_.clear();
  clients_.clear();
  ports_.clear();
  defaultMetadataHolder_.reset();
  settingsMetadataHolder_.reset();
  defaultMetadata_ = nullptr;
  defaultValues_.clear();
  ownNodes_.clear();
  // Zero means "not set", so graphRate and graphQuantum return their defaults until the next
  // graph's settings arrive.
  clockRate_ = forceRate_ = quantum_ = forceQuantum_ = 0;
}

void CaptureGraph::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto* self = static_cast<CaptureGraph*>(data);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    const char* mediaClass = lookup(props, PW_KEY_MEDIA_CLASS);
    if (!isAudioStream(mediaClass)) return;
    static const pw_node_events events = [] {
      pw_node_events e{};
      e.version = PW_VERSION_NODE_EVENTS;
      e.info = &CaptureGraph::onNodeInfo;
      return e;
    }();
    auto node = std::make_unique<Node>();
    node->graph = self;
    node->id = id;
    node->output = std::strcmp(mediaClass, "Stream/Output/Audio") == 0;
    node->client = numberOr(lookup(props, PW_KEY_CLIENT_ID), SPA_ID_INVALID);
    if (const char* serial = lookup(props, PW_KEY_OBJECT_SERIAL)) node->serial = std::strtoull(serial, nullptr, 10);
    // The registry announces only some of an object's properties; binding it brings the info event
    // that carries the process ID. The node is therefore stored here but published from
    // onNodeInfo.
    node->proxy = static_cast<pw_proxy*>(pw_registry_bind(self->registry_, id, type, PW_VERSION_NODE, 0));
    if (node->proxy == nullptr) return;
    pw_proxy_add_object_listener(node->proxy, &node->listener, &events, node.get());
    self->nodes_[id] = std::move(node);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    static const pw_client_events events = [] {
      pw_client_events e{};
      e.version = PW_VERSION_CLIENT_EVENTS;
      e.info = &CaptureGraph::onClientInfo;
      return e;
    }();
    auto client = std::make_unique<Client>();
    client->graph = self;
    client->id = id;
    client->proxy = static_cast<pw_proxy*>(pw_registry_bind(self->registry_, id, type, PW_VERSION_CLIENT, 0));
    if (client->proxy == nullptr) return;
    pw_proxy_add_object_listener(client->proxy, &client->listener, &events, client.get());
    self->clients_[id] = std::move(client);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    GraphPort port;
    port.id = id;
    port.node = numberOr(lookup(props, PW_KEY_NODE_ID), SPA_ID_INVALID);
    const char* direction = lookup(props, PW_KEY_PORT_DIRECTION);
    port.output = direction != nullptr && std::strcmp(direction, "out") == 0;
    const char* monitor = lookup(props, PW_KEY_PORT_MONITOR);
    port.monitor = monitor != nullptr && std::strcmp(monitor, "true") == 0;
    const char* dsp = lookup(props, PW_KEY_FORMAT_DSP);
    // A port that names no DSP format counts as audio; one that names a format without "audio" in
    // it, such as MIDI, does not.
    port.audio = dsp == nullptr || std::strstr(dsp, "audio") != nullptr;
    const char* channel = lookup(props, PW_KEY_AUDIO_CHANNEL);
    port.channel = channel ? channel : "";
    self->ports_[id] = port;
    // Ports are announced separately from their node, so a tap may be able to link to a stream
    // only now.
    self->reconcileAll();
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    const char* name = lookup(props, PW_KEY_METADATA_NAME);
    if (name != nullptr) self->bindMetadata(id, name);
  }
}

void CaptureGraph::bindMetadata(uint32_t id, const std::string& name) {
  const bool isDefault = name == "default";
  if (!isDefault && name != "settings") return;
  auto& holder = isDefault ? defaultMetadataHolder_ : settingsMetadataHolder_;
  if (holder) return;  // the first of each name is the one in use
  static const pw_metadata_events events = [] {
    pw_metadata_events e{};
    e.version = PW_VERSION_METADATA_EVENTS;
    e.property = &CaptureGraph::onMetadataProperty;
    return e;
  }();
  auto metadata = std::make_unique<Metadata>();
  metadata->graph = this;
  metadata->id = id;
  metadata->isDefault = isDefault;
  metadata->proxy =
      static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
  // The holder stays empty on failure, so a later object of the same name can still be taken.
  if (metadata->proxy == nullptr) return;
  pw_proxy_add_object_listener(metadata->proxy, &metadata->listener, &events, metadata.get());
  if (isDefault) defaultMetadata_ = reinterpret_cast<pw_metadata*>(metadata->proxy);
  holder = std::move(metadata);
}

// Registry IDs share one number space, so an ID matches at most one map and the branches can
// exclude each other.
void CaptureGraph::onGlobalRemove(void* data, uint32_t id) {
  auto* self = static_cast<CaptureGraph*>(data);
  if (auto it = self->nodes_.find(id); it != self->nodes_.end()) {
    spa_hook_remove(&it->second->listener);
    pw_proxy_destroy(it->second->proxy);
    // Erased before the taps are told, so nodeExists and serialOf already treat the node as gone
    // inside nodeRemoved.
    self->nodes_.erase(it);
    for (PipeWireTap* tap : std::vector<PipeWireTap*>(self->taps_)) tap->nodeRemoved(id);
    // What others had set for the node goes with it in our view.
    for (auto v = self->defaultValues_.begin(); v != self->defaultValues_.end();)
      v = v->first.first == id ? self->defaultValues_.erase(v) : std::next(v);
    self->publishProcesses();
  } else if (auto c = self->clients_.find(id); c != self->clients_.end()) {
    spa_hook_remove(&c->second->listener);
    pw_proxy_destroy(c->second->proxy);
    self->clients_.erase(c);
  } else if (self->ports_.erase(id) == 0) {
    for (auto* holder : {&self->defaultMetadataHolder_, &self->settingsMetadataHolder_}) {
      if (!*holder || (*holder)->id != id) continue;
      if ((*holder)->isDefault) {
        self->defaultMetadata_ = nullptr;
        self->defaultValues_.clear();
      }
      spa_hook_remove(&(*holder)->listener);
      pw_proxy_destroy((*holder)->proxy);
      holder->reset();
    }
  }
  self->reconcileAll();
}

void CaptureGraph::onNodeInfo(void* data, const pw_node_info* info) {
  auto* node = static_cast<Node*>(data);
  // Props are read when the mask marks them as changed, and at the first info in any case. Other
  // updates, such as a state change, keep the PID already found.
  if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0 || !node->infoSeen) {
    node->pid = pidOf(info->props, PW_KEY_APP_PROCESS_ID);
    node->client = numberOr(lookup(info->props, PW_KEY_CLIENT_ID), node->client);
  }
  node->infoSeen = true;
  node->graph->publishProcesses();
  node->graph->reconcileAll();
}

void CaptureGraph::onClientInfo(void* data, const pw_client_info* info) {
  auto* client = static_cast<Client*>(data);
  if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) != 0 || !client->infoSeen) {
    client->pid = pidOf(info->props, PW_KEY_APP_PROCESS_ID);
    // Falls back to the PID that PipeWire recorded for the client's connection when the
    // application declares none.
    if (client->pid == 0) client->pid = pidOf(info->props, PW_KEY_SEC_PID);
  }
  client->infoSeen = true;
  client->graph->publishProcesses();
  client->graph->reconcileAll();
}

int CaptureGraph::onMetadataProperty(void* data, uint32_t subject, const char* key, const char* type,
                                     const char* value) {
  auto* metadata = static_cast<Metadata*>(data);
  CaptureGraph* self = metadata->graph;
  if (!metadata->isDefault) {
    if (subject != PW_ID_CORE) return 0;
    // Compares the effective rate, not the single key. With a forced rate of 44100, clock.rate
    // going from 48000 to 96000 leaves graphRate at 44100 and the taps are not disturbed.
    const uint32_t before = self->graphRate();
    // A null key clears all of the subject's properties, here the four clock settings.
    if (key == nullptr) {
      self->clockRate_ = self->forceRate_ = self->quantum_ = self->forceQuantum_ = 0;
    } else if (std::strcmp(key, "clock.rate") == 0) {
      self->clockRate_ = numberOr(value, 0);
    } else if (std::strcmp(key, "clock.force-rate") == 0) {
      self->forceRate_ = numberOr(value, 0);
    } else if (std::strcmp(key, "clock.quantum") == 0) {
      self->quantum_ = numberOr(value, 0);
    } else if (std::strcmp(key, "clock.force-quantum") == 0) {
      self->forceQuantum_ = numberOr(value, 0);
    }
    const uint32_t after = self->graphRate();
    if (after != before)
      for (PipeWireTap* tap : std::vector<PipeWireTap*>(self->taps_)) tap->rateChanged(after);
    return 0;
  }
  // Removals mirror PipeWire's metadata rules: a null key drops everything set for the subject, or
  // for all subjects with PW_ID_ANY, and a null value drops one key.
  if (key == nullptr) {
    for (auto v = self->defaultValues_.begin(); v != self->defaultValues_.end();)
      v = (subject == PW_ID_ANY || v->first.first == subject) ? self->defaultValues_.erase(v) : std::next(v);
  } else if (value == nullptr) {
    self->defaultValues_.erase({subject, key});
  } else {
    self->defaultValues_[{subject, key}] = MetadataValue{type ? type : "", value};
  }
  return 0;
}

void CaptureGraph::onCoreDone(void* data, uint32_t id, int seq) {
  auto* self = static_cast<CaptureGraph*>(data);
  if (id == PW_ID_CORE && self->attachSync_ >= 0 && seq == self->attachSync_) {
    self->attachSync_ = -1;
    // Two round trips are needed. The first ends once the globals are listed, but the objects
    // bound during it send their info and properties afterwards; the second waits for those. The
    // count goes 0 to 1 and syncs again, then 1 to 2 and attaches.
    if (++self->attachRound_ < 2) self->attachSync_ = pw_core_sync(self->core_, PW_ID_CORE, 0);
    if (self->attachSync_ < 0) self->attachTaps();
  }
  if (id == PW_ID_CORE && seq == self->pendingSync_) {
    self->synced_ = true;
    pw_thread_loop_signal(self->loop_, false);
  }
}

// A forced rate wins over the configured one, and 48000 stands in when neither is set.
uint32_t CaptureGraph::graphRate() const {
  if (forceRate_ > 0) return forceRate_;
  return clockRate_ > 0 ? clockRate_ : 48000;
}

uint32_t CaptureGraph::graphQuantum() const {
  if (forceQuantum_ > 0) return forceQuantum_;
  return quantum_ > 0 ? quantum_ : 1024;
}

// The caller owns the tap and taps_ keeps only a raw pointer, so the tap must leave through
// forgetTap before it is destroyed. Returns null when the tap cannot connect; it was never listed
// then, and release undoes what connect had begun.
std::shared_ptr<PipeWireTap> CaptureGraph::makeTap(AudioObjectID tapObject, const TapDescriptionFields& fields,
                                                   std::vector<pid_t> processes) {
  LoopLock lock(loop_);
  if (core_ == nullptr) return nullptr;  // PipeWire is away
  auto tap = std::make_shared<PipeWireTap>(*this, tapObject, fields, std::move(processes), graphRate(),
                                           graphQuantum());
  if (!tap->connect()) {
    tap->release();
    return nullptr;
  }
  taps_.push_back(tap.get());
  return tap;
}

// Takes no lock, so the caller must be on the loop thread or hold the loop lock. A tap that is no
// longer listed is ignored.
void CaptureGraph::forgetTap(PipeWireTap* tap) { std::erase(taps_, tap); }

void CaptureGraph::releaseAll(int timeoutMs) {
  LoopLock lock(loop_);
  for (PipeWireTap* tap : std::vector<PipeWireTap*>(taps_)) tap->release();
  taps_.clear();
  if (core_ == nullptr) return;
  // A round trip: once PipeWire answers, it has every write made above.
  synced_ = false;
  pendingSync_ = pw_core_sync(core_, PW_ID_CORE, 0);
  timespec deadline{};
  pw_thread_loop_get_time(loop_, &deadline, static_cast<int64_t>(timeoutMs) * SPA_NSEC_PER_MSEC);
  // The wait gives up the loop lock, which lets onCoreDone run and set synced_. The flag is tested
  // again after each wake because a signal may be meant for something else, and the deadline
  // bounds the wait if PipeWire never answers.
  while (!synced_) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) break;
  }
}

// Lists playback streams other than the server's own. Streams whose process is still unknown are
// included with processKnown false, so callers can tell "wait" from "no process".
std::vector<CaptureGraph::StreamNode> CaptureGraph::outputStreams() const {
  std::vector<StreamNode> streams;
  for (const auto& [id, node] : nodes_) {
    if (!node->output || ownNodes_.count(id) != 0) continue;
    StreamNode s;
    s.id = id;
    if (!node->infoSeen) {
      streams.push_back(s);
      continue;
    }
    if (node->pid > 0) {
      s.pid = node->pid;
      s.processKnown = true;
    } else if (auto c = clients_.find(node->client); c != clients_.end()) {
      s.pid = c->second->pid;
      s.processKnown = c->second->infoSeen;
    } else {
      // A node that names a client not yet listed stays unknown until that client appears.
      s.processKnown = node->client == SPA_ID_INVALID;  // no client to wait for
    }
    streams.push_back(s);
  }
  return streams;
}

std::vector<GraphPort> CaptureGraph::portsOf(uint32_t node) const {
  std::vector<GraphPort> ports;
  for (const auto& [id, port] : ports_)
    if (port.node == node) ports.push_back(port);
  return ports;
}

std::optional<MetadataValue> CaptureGraph::metadataValue(uint32_t subject, const std::string& key) const {
  auto it = defaultValues_.find({subject, key});
  if (it == defaultValues_.end()) return std::nullopt;
  return it->second;
}

// Dropped silently when there is no default metadata. The local copy is not touched here:
// metadataValue shows the new value only after PipeWire reports it back through
// onMetadataProperty.
void CaptureGraph::setMetadata(uint32_t subject, const char* key, const char* type, const char* value) {
  if (defaultMetadata_ == nullptr) return;
  pw_metadata_set_property(defaultMetadata_, subject, key, type, value);
}

bool CaptureGraph::nodeExists(uint32_t id) const { return nodes_.count(id) != 0; }

// PipeWire reuses node IDs but not serials, so the serial tells whether an ID still means the same
// node. 0 means the node is unknown or announced no serial.
uint64_t CaptureGraph::serialOf(uint32_t node) const {
  auto it = nodes_.find(node);
  return it == nodes_.end() ? 0 : it->second->serial;
}

void CaptureGraph::reconcileAll() {
  for (PipeWireTap* tap : std::vector<PipeWireTap*>(taps_)) tap->reconcile();
}

// Maps each PID to its number of playback streams; recorders and ancestors get 0. If process 4100
// plays two streams and its parent 4000 was started by a session process, the result is {4000: 0,
// 4100: 2}.
void CaptureGraph::publishProcesses() {
  std::map<pid_t, int> processes;
  for (const auto& stream : outputStreams())
    if (stream.processKnown && stream.pid > 0) processes[stream.pid] += 1;
  // Processes that only record have a process object too.
  for (const auto& [id, node] : nodes_) {
    if (node->output || ownNodes_.count(id) != 0 || !node->infoSeen) continue;
    pid_t pid = node->pid;
    if (pid == 0)
      if (auto c = clients_.find(node->client); c != clients_.end()) pid = c->second->pid;
    // emplace leaves an existing entry alone, so a process that also plays keeps its stream count.
    if (pid > 0) processes.emplace(pid, 0);
  }
  // A process object stands for its tree (ProcessTree.h): the ancestors of
  // a stream's process get one too, so 'id2p' translates a browser whose
  // sound comes from its audio process, up to the session's processes (those
  // the server itself runs under).
  std::set<pid_t> session;
  for (pid_t p = getpid(); p > 1 && session.size() < 64; p = parentOf(p)) session.insert(p);
  // Copied first so that the climb starts only from processes with streams, not from ancestors
  // added on the way.
  std::vector<pid_t> players;
  for (const auto& [pid, outputs] : processes) players.push_back(pid);
  for (pid_t pid : players) {
    pid_t up = parentOf(pid);
    for (int step = 0; up > 1 && session.count(up) == 0 && step < 64; ++step, up = parentOf(up))
      processes.emplace(up, 0);
  }
  // This runs on every node and client info event; the comparison keeps unchanged lists from being
  // posted again.
  if (processes == publishedProcesses_) return;
  publishedProcesses_ = processes;
  // The closure carries its own copy of the map, so it does not read this object's members when
  // the updater runs it.
  updater_.post([processes](ServerState& state, ChangeList& changes) {
    applyGraphProcesses(state, processes, changes);
  });
}

}  // namespace audioserver
