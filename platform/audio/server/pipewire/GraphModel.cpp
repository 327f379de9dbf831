/*
 * Turns PipeWire registry events into GraphSnapshots. Globals announced on the registry become
 * records in the maps for nodes, ports, devices and metadata, and later info, param and property
 * events fill those records in. A handler that changes a record asks for a core sync, and the done
 * event for the newest sync builds the snapshot and hands it to onSnapshot. The defaults have a
 * second path: a timer binds the "default" metadata again, and the new binding replaces the old
 * one once its listing is complete. The calls run start(), watch(), destroyAll(), and after the
 * last destroyAll(), stop().
 */
#include "GraphModel.h"

#include "GraphNames.h"

#include <spa/param/audio/format.h>
#include <spa/pod/iter.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace audioserver {

namespace {

using Props = GraphModel::Props;

// Copies the strings, because the dictionary belongs to the event and is gone after the callback.
// A null dictionary gives an empty map, and items without a value are left out.
Props toProps(const spa_dict* dict) {
  Props p;
  const spa_dict_item* item;
  if (dict)
    spa_dict_for_each(item, dict) if (item->key && item->value) p[item->key] = item->value;
  return p;
}

// A missing key and an empty value look the same to callers, and both parse as 0 when passed to
// the strto functions.
std::string get(const Props& p, const char* key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The node classes that are devices: sinks, sources (not application
// streams) and duplex nodes.
bool isDeviceClass(const std::string& mediaClass) {
  // Sinks and sources match by prefix, so "Audio/Source/Virtual" counts, while
  // "Stream/Output/Audio" does not.
  return startsWith(mediaClass, "Audio/Sink") || startsWith(mediaClass, "Audio/Source") || mediaClass == "Audio/Duplex";
}

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// above 127 can be in a plain char.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

GraphNode GraphModel::describe(const Node& n) const {
  GraphNode g;
  g.globalID = n.id;
  // Until the first info event the node has only the properties from its registry announcement.
  // The serial on the next line is read from that announcement in either case.
  const Props& p = n.props.empty() ? n.globalProps : n.props;
  g.serial = std::strtoull(get(n.globalProps, PW_KEY_OBJECT_SERIAL).c_str(), nullptr, 10);
  g.name = get(p, PW_KEY_NODE_NAME);
  g.displayName = get(p, PW_KEY_NODE_DESCRIPTION);
  if (g.displayName.empty()) g.displayName = get(p, PW_KEY_NODE_NICK);
  if (g.displayName.empty()) g.displayName = g.name;
  g.mediaClass = get(p, PW_KEY_MEDIA_CLASS);
  // WirePlumber marks it wireplumber.is-fallback on its own side only.
  g.sessionFallback = g.name == "auto_null" && get(p, PW_KEY_NODE_VIRTUAL) == "true";

  // A stereo sink with two playback and two monitor ports therefore ends up with 0 inputs and 2
  // outputs.
  const bool sink = startsWith(g.mediaClass, "Audio/Sink"), source = startsWith(g.mediaClass, "Audio/Source");
  const bool duplex = g.mediaClass == "Audio/Duplex";
  std::vector<std::pair<uint32_t, std::string>> ins, outs;
  // A sink's output ports are its monitor, not an input. A virtual source
  // (a null sink in the source class) offers its capture ports as monitor
  // ports: for a source every output port counts.
  for (const auto& [id, port] : ports) {
    if (port.nodeID != n.id) continue;
    if (port.output && (source || (duplex && !port.monitor))) ins.push_back({port.portID, port.channel});
    if (!port.output && (sink || duplex)) outs.push_back({port.portID, port.channel});
  }
  // The ports map is ordered by global ID, so the pairs are sorted by port ID to make position i
  // belong to channel i. Ports (1, FR) and (0, FL) give FL, FR.
  std::sort(ins.begin(), ins.end());
  std::sort(outs.begin(), outs.end());
  g.inputChannels = static_cast<UInt32>(ins.size());
  g.outputChannels = static_cast<UInt32>(outs.size());
  for (auto& [id, ch] : ins) g.inputPositions.push_back(ch);
  for (auto& [id, ch] : outs) g.outputPositions.push_back(ch);

  g.rate = n.formatRate;
  // The format's rate wins; the property is the fallback, and when that is missing too the rate
  // stays 0.
  if (!(g.rate > 0)) g.rate = std::strtod(get(p, "audio.rate").c_str(), nullptr);

  // Transport and maker from the node's device, when it has one.
  Props device;
  // A node without a device ID looks up 0, which is the core's own ID and never a device, so the
  // device properties stay empty.
  if (auto it = devices.find(static_cast<uint32_t>(std::strtoul(get(p, PW_KEY_DEVICE_ID).c_str(), nullptr, 10)));
      it != devices.end())
    device = it->second->props;
  std::string api = get(device, PW_KEY_DEVICE_API);
  if (api.empty()) api = get(p, PW_KEY_DEVICE_API);
  const std::string bus = get(device, PW_KEY_DEVICE_BUS);
  const std::string profile = lower(get(p, "device.profile.name") + " " + g.name);
  // The order decides. HDMI outputs usually sit on a PCI card driven by ALSA, so the HDMI test
  // must come before the built-in one, and a USB device stays USB even if its name contains
  // "hdmi". A node with no device and no match above is virtual; a device that matches nothing is
  // unknown.
  if (api == "bluez5" || bus == "bluetooth") g.transportType = kAudioDeviceTransportTypeBluetooth;
  else if (bus == "usb") g.transportType = kAudioDeviceTransportTypeUSB;
  else if (profile.find("hdmi") != std::string::npos) g.transportType = kAudioDeviceTransportTypeHDMI;
  else if (bus == "pci" || api == "alsa") g.transportType = kAudioDeviceTransportTypeBuiltIn;
  else if (device.empty()) g.transportType = kAudioDeviceTransportTypeVirtual;
  else g.transportType = kAudioDeviceTransportTypeUnknown;
  g.manufacturer = get(device, PW_KEY_DEVICE_VENDOR_NAME);
  return g;
}

GraphSnapshot GraphModel::snapshot() const {
  GraphSnapshot s;
  s.connected = connected;
  // A forced value overrides the configured one, and 0 means not forced: forceRate 96000 over
  // clockRate 48000 gives 96000.
  s.graphRate = forceRate > 0 ? forceRate : clockRate;
  s.quantum = forceQuantum > 0 ? forceQuantum : clockQuantum;
  if (defaults) {
    s.defaultSink = defaults->sink;
    s.defaultSource = defaults->source;
  }
  // While disconnected the snapshot still carries the clock and the defaults, but no nodes.
  if (!connected) return s;
  for (const auto& [id, node] : nodes) {
    // Empty props mean the node's first info event has not arrived; that event schedules another
    // snapshot.
    if (node->props.empty() || get(node->props, kPublishedNodeKey) == "true") continue;
    GraphNode g = describe(*node);
    // A node whose ports are not announced yet has no channels and is left out; its ports schedule
    // a new snapshot as they appear.
    if (g.name.empty() || !isDeviceClass(g.mediaClass) || g.inputChannels + g.outputChannels == 0) continue;
    s.nodes.push_back(std::move(g));
  }
  return s;
}

void GraphModel::destroyAll() {
  // Bound has no destructor that lets go of its proxy, so each record must be unbound before
  // clear() frees the listener hook inside it.
  for (auto& [id, n] : nodes) n->unbind();
  for (auto& [id, d] : devices) d->unbind();
  for (auto& [id, m] : metadata) m->unbind();
  if (rereading) rereading->unbind();
  nodes.clear();
  devices.clear();
  metadata.clear();
  // This pointer does not own its object, which was freed with the metadata map just above.
  defaults = nullptr;
  rereading.reset();
  if (rereadTimer) {
    // A zero time disarms the timer but keeps it for the next watch().
    timespec never{0, 0};
    pw_loop_update_timer(loop, rereadTimer, &never, nullptr, false);
  }
  if (registry) {
    spa_hook_remove(&registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    registry = nullptr;
  }
  if (coreWatched) spa_hook_remove(&coreListener);
  coreWatched = false;
  ports.clear();
  pendingSync = 0;
}

namespace {

using Model = GraphModel;

// The rate a node's format offers (the default of a choice).
Float64 rateOfFormat(const spa_pod* param) {
  if (!param || !spa_pod_is_object(param)) return 0;
  const spa_pod_prop* prop = spa_pod_find_prop(param, nullptr, SPA_FORMAT_AUDIO_rate);
  if (!prop) return 0;
  uint32_t count = 0, choice = 0;
  // For a choice the first value is the default: a range of 44100 to 192000 with default 48000
  // yields 48000. A plain value counts as one.
  const spa_pod* value = spa_pod_get_values(&prop->value, &count, &choice);
  int32_t rate = 0;
  if (count == 0 || spa_pod_get_int(value, &rate) < 0) return 0;
  return rate > 0 ? rate : 0;
}

void onNodeInfo(void* data, const pw_node_info* info) {
  auto& n = *static_cast<Model::Node*>(data);
  // Replaced as a whole, and only when flagged as changed, so an update about something else keeps
  // the known properties.
  if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) n.props = toProps(info->props);
  n.model->scheduleSnapshot();
}

void onNodeParam(void* data, int, uint32_t id, uint32_t index, uint32_t, const spa_pod* param) {
  auto& n = *static_cast<Model::Node*>(data);
  if (id != SPA_PARAM_EnumFormat && id != SPA_PARAM_Format) return;
  Float64 rate = rateOfFormat(param);
  // Index 0 begins a new listing and overwrites the old rate, even with 0. Later formats only fill
  // a gap: rates of none, 44100 and 48000 leave 44100.
  if (index == 0 || (rate > 0 && !(n.formatRate > 0))) n.formatRate = rate;
  n.model->scheduleSnapshot();
}

void onDeviceInfo(void* data, const pw_device_info* info) {
  auto& d = *static_cast<Model::Bound*>(data);
  if (info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS) d.props = toProps(info->props);
  d.model->scheduleSnapshot();
}

int onMetadataProperty(void* data, uint32_t subject, const char* key, const char*, const char* value) {
  auto& m = *static_cast<Model::Metadata*>(data);
  Model& model = *m.model;
  // Only entries about the graph as a whole count; those on other subjects, such as a stream's
  // target, are ignored.
  if (subject != PW_ID_CORE) return 0;
  if (m.name == "default") {
    // A null key means that all the subject's entries were cleared, so it updates both sink and
    // source.
    if (!key || std::strcmp(key, "default.audio.sink") == 0) m.sink = defaultNodeName(value);
    if (!key || std::strcmp(key, "default.audio.source") == 0) m.source = defaultNodeName(value);
  } else if (m.name == "settings" && key) {
    const double v = value ? std::strtod(value, nullptr) : 0;
    // The plain clock values take only positive numbers and otherwise keep the last one. The
    // forced ones also accept 0, which lifts the force.
    if (std::strcmp(key, "clock.rate") == 0 && v > 0) model.clockRate = v;
    else if (std::strcmp(key, "clock.force-rate") == 0) model.forceRate = v;
    else if (std::strcmp(key, "clock.quantum") == 0 && v > 0) model.clockQuantum = static_cast<UInt32>(v);
    else if (std::strcmp(key, "clock.force-quantum") == 0) model.forceQuantum = static_cast<UInt32>(v);
  }
  model.scheduleSnapshot();
  return 0;
}

// The table is static because PipeWire keeps a pointer to it for as long as the listener lives.
// Callbacks left null are skipped. The other event tables here work the same way.
const pw_node_events& nodeEvents() {
  static const pw_node_events e = [] {
    pw_node_events v{};
    v.version = PW_VERSION_NODE_EVENTS;
    v.info = onNodeInfo;
    v.param = onNodeParam;
    return v;
  }();
  return e;
}

const pw_device_events& deviceEvents() {
  static const pw_device_events e = [] {
    pw_device_events v{};
    v.version = PW_VERSION_DEVICE_EVENTS;
    v.info = onDeviceInfo;
    return v;
  }();
  return e;
}

const pw_metadata_events& metadataEvents() {
  static const pw_metadata_events e = [] {
    pw_metadata_events v{};
    v.version = PW_VERSION_METADATA_EVENTS;
    v.property = onMetadataProperty;
    return v;
  }();
  return e;
}

void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* dict) {
  Model& m = *static_cast<Model*>(data);
  Props props = toProps(dict);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    // Application streams stop here, so they are neither bound nor able to trigger a snapshot.
    if (!isDeviceClass(get(props, PW_KEY_MEDIA_CLASS))) return;
    auto n = std::make_unique<Model::Node>();
    n->model = &m;
    n->id = id;
    n->globalProps = std::move(props);
    n->proxy = static_cast<pw_proxy*>(pw_registry_bind(m.registry, id, type, PW_VERSION_NODE, 0));
    if (!n->proxy) return;
    // The listener keeps the raw pointer and the hook's address. Moving the unique_ptr into the
    // map below leaves the object where it is, so both stay valid.
    pw_node_add_listener(reinterpret_cast<pw_node*>(n->proxy), &n->listener, &nodeEvents(), n.get());
    uint32_t params[] = {SPA_PARAM_EnumFormat};
    pw_node_subscribe_params(reinterpret_cast<pw_node*>(n->proxy), params, 1);
    m.nodes[id] = std::move(n);
    m.rereadDefaultsSoon();
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    // Ports of all nodes are kept, application streams included; describe() picks them by node ID,
    // so it does not matter whether a port or its node is announced first.
    Model::Port p;
    p.nodeID = static_cast<uint32_t>(std::strtoul(get(props, PW_KEY_NODE_ID).c_str(), nullptr, 10));
    p.portID = static_cast<uint32_t>(std::strtoul(get(props, PW_KEY_PORT_ID).c_str(), nullptr, 10));
    p.output = get(props, PW_KEY_PORT_DIRECTION) == "out";
    p.monitor = get(props, PW_KEY_PORT_MONITOR) == "true";
    p.channel = get(props, PW_KEY_AUDIO_CHANNEL);
    m.ports[id] = p;
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
    if (get(props, PW_KEY_MEDIA_CLASS) != "Audio/Device") return;
    auto d = std::make_unique<Model::Bound>();
    d->model = &m;
    d->id = id;
    d->proxy = static_cast<pw_proxy*>(pw_registry_bind(m.registry, id, type, PW_VERSION_DEVICE, 0));
    if (!d->proxy) return;
    pw_device_add_listener(reinterpret_cast<pw_device*>(d->proxy), &d->listener, &deviceEvents(), d.get());
    m.devices[id] = std::move(d);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    const std::string name = get(props, PW_KEY_METADATA_NAME);
    if (name != "default" && name != "settings") return;
    auto md = m.bindMetadata(id, name);
    if (!md) return;
    if (name == "default") {
      m.defaults = md.get();
      m.rereadDefaultsSoon();
    }
    m.metadata[id] = std::move(md);
  } else {
    return;
  }
  m.scheduleSnapshot();
}

// A sink of the graph's own: not one the server publishes, not the session
// manager's stand-in.
bool isOwnSink(const Model& m, const Model::Node& n) {
  // A node can go before its info arrived, so the announced properties serve as fallback here too.
  const Props& p = n.props.empty() ? n.globalProps : n.props;
  const std::string mediaClass = get(p, PW_KEY_MEDIA_CLASS);
  if (!startsWith(mediaClass, "Audio/Sink") && mediaClass != "Audio/Duplex") return false;
  if (get(p, kPublishedNodeKey) == "true") return false;
  return !m.describe(n).sessionFallback;
}

void onGlobalRemove(void* data, uint32_t id) {
  Model& m = *static_cast<Model*>(data);
  if (auto it = m.nodes.find(id); it != m.nodes.end()) {
    // Asked before the erase, while the record still exists. With two sinks, removing the first
    // calls nothing and removing the second calls onLastSinkGone.
    const bool wasSink = isOwnSink(m, *it->second);
    it->second->unbind();
    m.nodes.erase(it);
    m.rereadDefaultsSoon();
    if (wasSink && m.onLastSinkGone &&
        std::none_of(m.nodes.begin(), m.nodes.end(), [&](const auto& n) { return isOwnSink(m, *n.second); }))
      m.onLastSinkGone();
  } else if (auto d = m.devices.find(id); d != m.devices.end()) {
    d->second->unbind();
    m.devices.erase(d);
  } else if (auto md = m.metadata.find(id); md != m.metadata.end()) {
    if (m.defaults == md->second.get()) m.defaults = nullptr;
    // A fresh binding of the same global would otherwise outlive it, so it is dropped as well.
    if (m.rereading && m.rereading->id == id) {
      m.rereading->unbind();
      m.rereading.reset();
    }
    md->second->unbind();
    m.metadata.erase(md);
  } else if (!m.ports.erase(id)) {
    // The ID was not recorded here, as with a link or a client, so the picture has not changed.
    return;
  }
  m.scheduleSnapshot();
}

const pw_registry_events& registryEvents() {
  static const pw_registry_events e = [] {
    pw_registry_events v{};
    v.version = PW_VERSION_REGISTRY_EVENTS;
    v.global = onGlobal;
    v.global_remove = onGlobalRemove;
    return v;
  }();
  return e;
}

void onCoreDone(void* data, uint32_t id, int seq) {
  Model& m = *static_cast<Model*>(data);
  if (id != PW_ID_CORE) return;
  // The sync of a reread is handled first: adopting the new binding schedules its own snapshot, so
  // this event must not produce one.
  if (m.rereadDone(seq)) return;
  // Each scheduled snapshot overwrites pendingSync, so only the last sync of a burst matches. If
  // three events get 5, 6 and 7, the first two answers are ignored and 7 delivers.
  if (seq != m.pendingSync) return;
  if (m.onSnapshot) m.onSnapshot(m.snapshot());
}

void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
  Model& m = *static_cast<Model*>(data);
  // A broken pipe reported on the core means the connection is gone; errors on single objects do
  // not end the watch.
  if (id != PW_ID_CORE || res != -EPIPE) return;
  if (m.onLost) m.onLost(message ? message : spa_strerror(res));
}

const pw_core_events& coreEvents() {
  static const pw_core_events e = [] {
    pw_core_events v{};
    v.version = PW_VERSION_CORE_EVENTS;
    v.done = onCoreDone;
    v.error = onCoreError;
    return v;
  }();
  return e;
}

}  // namespace

// The listener points into the returned record, so the caller must keep it alive and call unbind()
// before dropping it.
std::unique_ptr<GraphModel::Metadata> GraphModel::bindMetadata(uint32_t id,
                                                                                   const std::string& name) {
  auto md = std::make_unique<Metadata>();
  md->model = this;
  md->id = id;
  md->name = name;
  md->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
  if (!md->proxy) return nullptr;
  pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(md->proxy), &md->listener, &metadataEvents(), md.get());
  return md;
}

void GraphModel::rereadDefaultsSoon() {
  if (!rereadTimer) return;
  // One shot, 500 ms from now. Each call starts the wait again: calls at 0, 200 and 400 ms fire it
  // once, at 900 ms.
  timespec quiet{0, 500 * 1000000L};
  pw_loop_update_timer(loop, rereadTimer, &quiet, nullptr, false);
}

void GraphModel::rereadDefaults() {
  if (!registry || !defaults || !defaults->proxy) return;
  if (rereading) {
    // The one under way may have missed a change of the same burst.
    rereadDefaultsSoon();
    return;
  }
  // The new binding collects the listing in its own sink and source, so snapshots taken meanwhile
  // still show the old values instead of half-filled ones.
  auto md = bindMetadata(defaults->id, defaults->name);
  if (!md) return;
  // The server answers a client's sync only after that client's binding has
  // its listing.
  md->syncSeq = pw_core_sync(core, PW_ID_CORE, 0);
  rereading = std::move(md);
}

// Returns true when the sync belonged to the reread, which tells onCoreDone that the event is used
// up.
bool GraphModel::rereadDone(int seq) {
  if (!rereading || seq != rereading->syncSeq) return false;
  auto it = metadata.find(rereading->id);
  if (it == metadata.end()) return true;
  it->second->unbind();
  rereading->syncSeq = 0;
  it->second = std::move(rereading);
  // The old record was freed by the assignment above, so the pointer must move to its replacement.
  defaults = it->second.get();
  scheduleSnapshot();
  return true;
}

void GraphModel::start(pw_loop* on) {
  loop = on;
  // The timer is created disarmed and first runs after rereadDefaultsSoon() sets it.
  rereadTimer = pw_loop_add_timer(
      loop, [](void* data, uint64_t) { static_cast<GraphModel*>(data)->rereadDefaults(); }, this);
}

void GraphModel::watch(pw_core* watched) {
  core = watched;
  connected = true;
  pw_core_add_listener(core, &coreListener, &coreEvents(), this);
  coreWatched = true;
  registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  if (registry) pw_registry_add_listener(registry, &registryListener, &registryEvents(), this);
  // The server answers in order, so this sync completes after the registry's first listing. It
  // also gives the owner a snapshot when the graph is empty.
  scheduleSnapshot();
}

void GraphModel::stop() {
  if (rereadTimer) pw_loop_destroy_source(loop, rereadTimer);
  // With the pointer null, a late rereadDefaultsSoon() does nothing.
  rereadTimer = nullptr;
}

// The result lasts only until a reread swaps the binding, the metadata goes or destroyAll() runs,
// so fetch it for each use instead of storing it.
pw_metadata* GraphModel::defaultsMetadata() const {
  return defaults ? reinterpret_cast<pw_metadata*>(defaults->proxy) : nullptr;
}

}  // namespace audioserver
