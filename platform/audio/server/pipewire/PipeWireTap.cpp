#include "PipeWireTap.h"

#include "GraphNames.h"
#include "MoveRestorer.h"
#include "ProcessTree.h"
#include "io/DeviceIO.h"
#include "objects/AggregateDevice.h"
#include "state/ServerState.h"

#include <pipewire/extensions/metadata.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace audioserver {

namespace {

constexpr const char* kTargetObject = "target.object";
constexpr const char* kTargetNode = "target.node";

// The input ports of ours that a source port of this channel feeds: left
// channels to FL, right channels to FR, centre, mono and the rest to both.
std::vector<std::string> capturePortsFor(const std::string& channel) {
  if (channel.size() >= 2 && channel.back() == 'L' && channel != "LFE") return {"FL"};
  if (channel.size() >= 2 && channel.back() == 'R' && channel.find("AUX") != 0) return {"FR"};
  return {"FL", "FR"};
}

std::string describeValue(const std::optional<MetadataValue>& v) { return v ? v->value : "-"; }

}  // namespace

struct PipeWireTap::Link {
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  bool refused = false;  // PipeWire answered the creation with an error
};

namespace {

// Every aggregate carrying the tap takes the graph's new rate; a running
// one restarts around the change, as for a rate set by a client.
void followRate(ServerState& state, const PipeWireTap& feed, uint32_t rate, ChangeList& changes) {
  for (const auto& device : state.devices()) {
    auto* aggregate = dynamic_cast<AggregateDevice*>(device.get());
    if (aggregate == nullptr || aggregate->nominalSampleRate() == rate) continue;
    const auto& taps = aggregate->taps();
    if (std::none_of(taps.begin(), taps.end(), [&](const auto& tap) { return tap->feed().get() == &feed; })) continue;
    DeviceIO* io = state.deviceIO(aggregate->objectID());
    if (io != nullptr) io->stop();
    aggregate->followFeedRate(rate, changes);
    if (io != nullptr) io->resume();
  }
}

}  // namespace

PipeWireTap::PipeWireTap(CaptureGraph& graph, AudioObjectID tapObject, const TapDescriptionFields& fields,
                         std::vector<pid_t> processes, uint32_t rate, uint32_t quantum)
    : graph_(graph),
      tapObject_(tapObject),
      uuid_(fields.uuid),
      name_(fields.name),
      exclusive_(fields.exclusive),
      mono_(fields.mono),
      muteBehavior_(fields.muteBehavior),
      processes_(std::move(processes)),
      rate_(rate),
      cycleFrames_(quantum),
      scratch_(size_t{kMaxReadFrames} * kChannels, 0.f) {
  ring_.create(kChannels, kRingFrames, rate);
}

PipeWireTap::~PipeWireTap() = default;

bool PipeWireTap::includes(pid_t pid) const {
  // A process listed stands for its process tree (ProcessTree.h), read
  // afresh at every reconciling, as streams and processes come and go.
  const bool listed = inProcessTree(pid, processes_);
  return exclusive_ ? !listed : listed;
}

bool PipeWireTap::connect() {
  if (closed_ || stream_ != nullptr || !ring_.valid()) return false;
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &PipeWireTap::onStateChanged;
    e.process = &PipeWireTap::onProcess;
    return e;
  }();
  const std::string nodeName = "com.orvaneworks.tap.capture." + uuid_;
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_MEDIA_CLASS, "Stream/Input/Audio", PW_KEY_NODE_NAME,
                                           nodeName.c_str(), PW_KEY_NODE_DESCRIPTION, name_.c_str(),
                                           PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true",
                                           "orvane.capture.private", "true", nullptr);
  // WirePlumber remembers streams by application name before anything more
  // particular: one name for every tap keeps it from remembering each one.
  pw_properties_set(props, PW_KEY_APP_NAME, name_.c_str());
  pw_properties_set(props, PW_KEY_MEDIA_NAME, name_.c_str());
  pw_properties_setf(props, PW_KEY_NODE_RATE, "1/%u", static_cast<unsigned>(rate_.load()));
  stream_ = pw_stream_new(graph_.core(), nodeName.c_str(), props);
  if (stream_ == nullptr) return false;
  pw_stream_add_listener(stream_, &streamListener_, &events, this);
  rateEvent_ = pw_loop_add_event(graph_.loop(), &PipeWireTap::onRateEvent, this);

  uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = static_cast<uint32_t>(rate_.load());
  info.channels = kChannels;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const int result = pw_stream_connect(
      stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
  return result >= 0;
}

void PipeWireTap::onStateChanged(void* data, pw_stream_state, pw_stream_state, const char*) {
  auto* self = static_cast<PipeWireTap*>(data);
  const uint32_t node = pw_stream_get_node_id(self->stream_);
  if (node != SPA_ID_INVALID && node != self->captureNode_) {
    self->captureNode_ = node;
    self->graph_.addOwnNode(node);
    self->reconcile();
  }
}

// The graph's data thread.
void PipeWireTap::onProcess(void* data) {
  auto* self = static_cast<PipeWireTap*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
  if (b == nullptr) return;
  spa_data& d = b->buffer->datas[0];
  if (d.data != nullptr && d.chunk != nullptr) {
    const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    const uint32_t frames = size / (kChannels * sizeof(float));
    self->quantum_.store(frames, std::memory_order_relaxed);
    if (self->reading_.load(std::memory_order_acquire)) {
      const auto* samples = reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset);
      // A reader that has fallen behind loses the newest audio; readStereo
      // keeps its fill near the target, so this happens only when it stalls.
      self->ring_.write(samples, std::min(frames, self->ring_.writableFrames()));
    }
  }
  pw_stream_queue_buffer(self->stream_, b);

  pw_time time{};
  if (pw_stream_get_time_n(self->stream_, &time, sizeof time) == 0 && time.rate.num == 1 && time.rate.denom > 0 &&
      time.rate.denom != static_cast<uint32_t>(self->rate_.load(std::memory_order_relaxed)) &&
      self->observedRate_.exchange(time.rate.denom, std::memory_order_relaxed) != time.rate.denom) {
    pw_loop_signal_event(self->graph_.loop(), self->rateEvent_);
  }
}

void PipeWireTap::onRateEvent(void* data, uint64_t) {
  auto* self = static_cast<PipeWireTap*>(data);
  self->rateChanged(self->observedRate_.load(std::memory_order_relaxed));
}

// Loop thread: the graph runs at another rate than the tap was made for.
// Every aggregate carrying the tap takes the new rate, which its rate
// listeners hear; the tap's own stream is resampled by PipeWire meanwhile.
void PipeWireTap::rateChanged(uint32_t rate) {
  if (closed_ || rate == 0 || rate == static_cast<uint32_t>(rate_.load())) return;
  rate_.store(rate);
  std::weak_ptr<PipeWireTap> weak = weak_from_this();
  graph_.updater().post([weak, rate](ServerState& state, ChangeList& changes) {
    auto self = weak.lock();
    if (self) followRate(state, *self, rate, changes);
  });
}

// Aggregate IO thread.
void PipeWireTap::readStereo(float* out, UInt32 frames) {
  frames = std::min<UInt32>(frames, kMaxReadFrames);
  if (restart_.exchange(false, std::memory_order_acquire)) {
    ring_.discardAll();
    primed_ = false;
  }
  const uint32_t quantum = std::max<uint32_t>(quantum_.load(std::memory_order_relaxed), frames);
  // Enough for a graph cycle to arrive a whole cycle late while this side
  // keeps reading: the two clocks are not the same, and the graph's cycles
  // come in bursts of a quantum.
  const uint32_t target = 2 * quantum + 2 * frames;
  uint32_t available = ring_.readableFrames();
  if (!primed_) {
    if (available < target) return;
    primed_ = true;
  }
  if (available < frames) {
    primed_ = false;  // ran dry: build the margin up again
    return;
  }
  // The graph's clock runs a little faster than ours, or we stalled: drop
  // the oldest audio down to the target so the delay stays bounded.
  if (available > target + quantum + 4 * frames) {
    for (uint32_t excess = available - target; excess > 0;) {
      const uint32_t n = std::min(excess, kMaxReadFrames);
      ring_.read(scratch_.data(), n);
      excess -= n;
    }
  }
  const uint32_t got = ring_.read(scratch_.data(), frames);
  for (uint32_t f = 0; f < got; ++f) {
    float left = scratch_[2 * f], right = scratch_[2 * f + 1];
    if (mono_) left = right = 0.5f * (left + right);
    out[2 * f] += left;
    out[2 * f + 1] += right;
  }
}

// Connection thread, ServerState::mutex held.
void PipeWireTap::readersChanged(int readers) {
  LoopLock lock(graph_.threadLoop());
  const bool wasReading = readers_ > 0;
  readers_ = readers;
  if (!wasReading && readers > 0) restart_.store(true, std::memory_order_release);
  reading_.store(readers > 0, std::memory_order_release);
  reconcile();
}

// Connection thread, ServerState::mutex held.
void PipeWireTap::close() {
  LoopLock lock(graph_.threadLoop());
  release();
  graph_.forgetTap(this);
}

void PipeWireTap::release() {
  if (closed_) return;
  closed_ = true;
  reading_.store(false, std::memory_order_release);
  for (auto it = moved_.begin(); it != moved_.end();) {
    const uint32_t node = it->first;
    ++it;
    restoreStream(node);
  }
  dropGraphObjects();
}

void PipeWireTap::detach() {
  if (closed_) return;
  // The metadata went with the graph: a new graph starts without our
  // targets, so the journal forgets them instead of restoring them on nodes
  // that the new graph may number alike.
  for (const auto& [node, previous] : moved_) graph_.journal().restored(node);
  moved_.clear();
  dropGraphObjects();
  refusedLinks_.clear();
  observedRate_.store(0, std::memory_order_relaxed);
  // The ring runs dry now; once fed again, a reader builds its margin anew.
  if (readers_ > 0) restart_.store(true, std::memory_order_release);
}

void PipeWireTap::dropGraphObjects() {
  for (auto& [ports, link] : links_) {
    spa_hook_remove(&link->listener);
    pw_proxy_destroy(link->proxy);
  }
  links_.clear();
  destroySink();
  if (stream_ != nullptr) {
    spa_hook_remove(&streamListener_);
    pw_stream_destroy(stream_);  // waits for the data thread to leave process()
    stream_ = nullptr;
  }
  if (rateEvent_ != nullptr) {
    pw_loop_destroy_source(graph_.loop(), rateEvent_);
    rateEvent_ = nullptr;
  }
  if (captureNode_ != SPA_ID_INVALID) graph_.removeOwnNode(captureNode_);
  captureNode_ = SPA_ID_INVALID;
}

void PipeWireTap::reconcile() {
  if (closed_ || stream_ == nullptr) return;
  if (captureNode_ == SPA_ID_INVALID) return;
  std::map<std::string, uint32_t> inputs;
  for (const GraphPort& p : graph_.portsOf(captureNode_))
    if (!p.output) inputs[p.channel] = p.id;
  if (inputs.empty()) return;  // our ports are not there yet

  std::set<std::pair<uint32_t, uint32_t>> wanted;
  std::set<uint32_t> tapped;
  for (const auto& stream : graph_.outputStreams()) {
    if (!stream.processKnown || !includes(stream.pid)) continue;
    tapped.insert(stream.id);
    for (const GraphPort& port : graph_.portsOf(stream.id)) {
      if (!port.output || port.monitor || !port.audio) continue;
      for (const std::string& channel : capturePortsFor(port.channel)) {
        auto in = inputs.find(channel);
        if (in != inputs.end()) wanted.insert({port.id, in->second});
      }
    }
  }

  // Links whose ports have gone went with them; forget our side. A refused
  // link is not asked for again.
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->second->refused) refusedLinks_.insert(it->first);
    if (wanted.count(it->first) == 0 || it->second->refused) {
      spa_hook_remove(&it->second->listener);
      pw_proxy_destroy(it->second->proxy);
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& ports : wanted) {
    if (links_.count(ports) != 0 || refusedLinks_.count(ports) != 0) continue;
    uint32_t outputNode = SPA_ID_INVALID;
    for (const auto& stream : graph_.outputStreams())
      for (const GraphPort& port : graph_.portsOf(stream.id))
        if (port.id == ports.first) outputNode = stream.id;
    pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", outputNode);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", ports.first);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", captureNode_);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", ports.second);
    auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(graph_.core(), "link-factory", PW_TYPE_INTERFACE_Link,
                                                               PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    if (proxy == nullptr) {
      refusedLinks_.insert(ports);
      continue;
    }
    static const pw_proxy_events linkEvents = [] {
      pw_proxy_events e{};
      e.version = PW_VERSION_PROXY_EVENTS;
      e.error = [](void* data, int, int, const char*) { static_cast<Link*>(data)->refused = true; };
      return e;
    }();
    auto link = std::make_unique<Link>();
    link->proxy = proxy;
    pw_proxy_add_listener(proxy, &link->listener, &linkEvents, link.get());
    links_[ports] = std::move(link);
  }

  const bool mute = muteBehavior_ == 1 || (muteBehavior_ == 2 && readers_ > 0);
  if (mute) {
    ensureSink();
    for (uint32_t node : tapped)
      if (moved_.count(node) == 0) moveStream(node);
  } else {
    for (auto it = moved_.begin(); it != moved_.end();) {
      const uint32_t node = it->first;
      ++it;
      restoreStream(node);
    }
    destroySink();
  }
}

void PipeWireTap::ensureSink() {
  if (sink_ != nullptr) return;
  sinkName_ = "com.orvaneworks.tap.muted." + uuid_;
  const std::string description = name_ + " (muted)";
  pw_properties* props = pw_properties_new(
      PW_KEY_FACTORY_NAME, "support.null-audio-sink", PW_KEY_NODE_NAME, sinkName_.c_str(), PW_KEY_NODE_DESCRIPTION,
      description.c_str(), PW_KEY_MEDIA_CLASS, "Audio/Sink", "audio.position", "[ FL FR ]", PW_KEY_OBJECT_LINGER,
      "false", PW_KEY_PRIORITY_SESSION, "0", "priority.driver", "0", PW_KEY_NODE_VIRTUAL, "true",
      "monitor.channel-volumes", "false", "orvane.capture.private", "true", PW_KEY_APP_NAME, name_.c_str(),
      // Not a device of the server's either.
      kPublishedNodeKey, "true", nullptr);
  pw_properties_setf(props, "audio.rate", "%u", static_cast<unsigned>(rate_.load()));
  sink_ = static_cast<pw_proxy*>(
      pw_core_create_object(graph_.core(), "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
  pw_properties_free(props);
  if (sink_ == nullptr) return;
  static const pw_proxy_events events = [] {
    pw_proxy_events e{};
    e.version = PW_VERSION_PROXY_EVENTS;
    e.bound = [](void* data, uint32_t id) {
      auto* self = static_cast<PipeWireTap*>(data);
      self->sinkNode_ = id;
      self->graph_.addOwnNode(id);
    };
    return e;
  }();
  pw_proxy_add_listener(sink_, &sinkListener_, &events, this);
}

void PipeWireTap::destroySink() {
  if (sink_ == nullptr) return;
  spa_hook_remove(&sinkListener_);
  pw_proxy_destroy(sink_);
  sink_ = nullptr;
  if (sinkNode_ != SPA_ID_INVALID) graph_.removeOwnNode(sinkNode_);
  sinkNode_ = SPA_ID_INVALID;
}

void PipeWireTap::moveStream(uint32_t node) {
  if (!graph_.hasDefaultMetadata()) return;
  Previous previous;
  previous.targetObject = graph_.metadataValue(node, kTargetObject);
  previous.targetNode = graph_.metadataValue(node, kTargetNode);
  moved_[node] = previous;
  // Journaled first: from the moment the target is set, a server killed
  // leaves it to the restorer.
  graph_.journal().moved(node, graph_.serialOf(node), sinkName_, previous.targetObject, previous.targetNode);
  graph_.setMetadata(node, kTargetObject, "Spa:String", sinkName_.c_str());
}

void PipeWireTap::restoreStream(uint32_t node) {
  auto it = moved_.find(node);
  if (it == moved_.end()) return;
  const Previous previous = it->second;
  moved_.erase(it);
  graph_.journal().restored(node);
  if (!graph_.nodeExists(node)) {
    // The stream has gone; its ID may come back for another node, which must
    // not inherit our target.
    graph_.setMetadata(node, kTargetObject, nullptr, nullptr);
    return;
  }
  const auto& object = previous.targetObject;
  graph_.setMetadata(node, kTargetObject, object ? object->type.c_str() : nullptr,
                     object ? object->value.c_str() : nullptr);
  // Written again so WirePlumber remembers the stream's own target as before.
  if (const auto& target = previous.targetNode)
    graph_.setMetadata(node, kTargetNode, target->type.c_str(), target->value.c_str());
}

void PipeWireTap::nodeRemoved(uint32_t node) {
  if (moved_.count(node) != 0) restoreStream(node);
}

std::string PipeWireTap::describe() const {
  LoopLock lock(graph_.threadLoop());
  std::ostringstream text;
  text << "pipewire rate=" << static_cast<long long>(rate_.load())
       << " capture-node=" << static_cast<long long>(captureNode_ == SPA_ID_INVALID ? -1 : captureNode_)
       << " links=" << links_.size() << " moved=" << moved_.size() << " sink=" << (sink_ ? sinkName_ : "-");
  for (const auto& [node, previous] : moved_)
    text << " " << node << ":" << describeValue(previous.targetObject) << "/" << describeValue(previous.targetNode);
  return text.str();
}

}  // namespace audioserver
