/*
 * Carries graph state into the server and the server's choices back to the graph. The model's
 * snapshots arise on the loop thread and are posted to the updater's thread, where applySnapshot()
 * updates devices and tells the published nodes whether another sink exists. A lost connection
 * takes the same path with a last snapshot, then dropCore() arms a timer whose tryReconnect() puts
 * a new core in place. Where both locks are needed, ServerState::mutex is taken before the graph
 * lock.
 */
#include "PipeWireGraph.h"

#include "GraphModel.h"
#include "GraphNames.h"
#include "PipeWireConnection.h"
#include "PipeWireDevice.h"
#include "PublishedDevice.h"
#include "state/ServerState.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace audioserver {

GraphLock::GraphLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
GraphLock::~GraphLock() { pw_thread_loop_unlock(loop_); }

PipeWireGraph::PipeWireGraph(ServerState& state)
    : state_(state),
      model_(std::make_unique<GraphModel>()),
      applier_(state,
               [this](const GraphNode& node, const GraphSnapshot& snapshot) -> std::shared_ptr<GraphDevice> {
                 return PipeWireDevice::make(state_, *this, node, snapshot);
               }),
      updater_(state, [this](const ChangeList& c) { publish(c); }) {
  model_->onSnapshot = [this](GraphSnapshot snapshot) {
    // Posted rather than applied here, since applying needs ServerState::mutex, which the loop
    // thread must not take. The snapshot is moved into the job, so later model changes don't
    // affect it.
    post([this, snapshot = std::move(snapshot)](ServerState&, ChangeList& changes) { applySnapshot(snapshot, changes); });
  };
  model_->onLost = [this](const char* why) { connectionLost(why); };
  // The feed sinks go at once: WirePlumber makes the only sink left the
  // default as soon as it has synced, and the snapshot comes later.
  model_->onLastSinkGone = [this] {
    for (auto& p : published_) p->withdrawSinkNow();
  };
}

std::unique_ptr<PipeWireGraph> PipeWireGraph::start(ServerState& state, pw_thread_loop* loop, pw_context* context,
                                                    pw_core* core, const std::string& remote, const std::string& shown,
                                                    std::string& error) {
  std::unique_ptr<PipeWireGraph> g(new PipeWireGraph(state));
  g->loop_ = loop;
  g->context_ = context;
  g->core_ = core;
  g->remote_ = remote;
  {
    // The scope ends before the wait below: the loop thread needs this lock to handle the events
    // that lead to the first snapshot.
    GraphLock lock(g->loop_);
    // The timer does nothing until armRetry() sets a time on it.
    g->retry_ = pw_loop_add_timer(
        pw_thread_loop_get_loop(loop), [](void* data, uint64_t) { static_cast<PipeWireGraph*>(data)->tryReconnect(); },
        g.get());
    g->model_->start(pw_thread_loop_get_loop(loop));
    g->watchCore();
  }
  std::unique_lock<std::mutex> l(g->appliedMutex_);
  // The count also covers a snapshot applied before the wait begins. The caller must not hold
  // ServerState::mutex, or the applier could not get far enough to raise the count.
  if (!g->applied_.wait_for(l, std::chrono::seconds(5), [&] { return g->snapshotsApplied_ > 0; })) {
    l.unlock();
    error = "PipeWire at " + shown + " did not list its graph within 5 s";
    return nullptr;
  }
  return g;
}

PipeWireGraph::~PipeWireGraph() {
  // Holding the lock keeps loop callbacks, the retry timer among them, from running while the
  // objects they use are taken apart.
  GraphLock lock(loop_);
  published_.clear();
  model_->destroyAll();
  if (retry_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), retry_);
  model_->stop();
}

void PipeWireGraph::watchCore() { model_->watch(core_); }

void PipeWireGraph::setCoreListener(std::function<void(pw_core* core)> listener) {
  GraphLock lock(loop_);
  coreListener_ = std::move(listener);
}

void PipeWireGraph::connectionLost(const char* why) {
  GraphModel& m = *model_;
  // One loss may be reported more than once; only the first report gets past this check, so one
  // message is printed and one job posted.
  if (!m.connected) return;
  m.connected = false;
  std::fprintf(stderr, "audio-server: lost the connection to PipeWire (%s); connecting again when it answers\n", why);
  // The devices of the graph go (their streams with them) while the core
  // is still there to destroy them on; then the core itself.
  post([this, snapshot = m.snapshot()](ServerState&, ChangeList& changes) {
    // Both steps share one job, so no other posted work runs between removing the devices and
    // dropping their core.
    applySnapshot(snapshot, changes);
    dropCore(changes);
  });
}

void PipeWireGraph::dropCore(ChangeList& changes) {
  for (auto& p : published_) p->withdraw(changes);
  GraphLock lock(loop_);
  // The core is already gone, so there is nothing to release and no second retry to start.
  if (!core_) return;
  model_->destroyAll();
  // The listener hears of the loss before the disconnect, while objects made on the old core can
  // still be let go.
  if (coreListener_) coreListener_(nullptr);
  pw_core_disconnect(core_);
  core_ = nullptr;
  retryDelayMs_ = 50;
  armRetry();
}

void PipeWireGraph::armRetry() {
  // Splits milliseconds into seconds and nanoseconds: 500 gives 0 s and 500000000 ns. The null
  // interval makes the timer fire once, so each failed attempt has to arm it again.
  timespec value{retryDelayMs_ / 1000, (retryDelayMs_ % 1000) * 1000000L};
  pw_loop_update_timer(pw_thread_loop_get_loop(loop_), retry_, &value, nullptr, false);
}

void PipeWireGraph::tryReconnect() {
  if (core_) return;
  core_ = connectCore(context_, remote_);
  if (!core_) {
    // Nothing answers yet: try again soon, but never more than twice a second.
    retryDelayMs_ = std::min(retryDelayMs_ * 2, 500);
    armRetry();
    return;
  }
  std::fprintf(stderr, "audio-server: connected to PipeWire again\n");
  // Runs in the loop thread with the graph lock held, so the model, the listener and the published
  // nodes all get the new core before anyone else can take the lock.
  watchCore();
  if (coreListener_) coreListener_(core_);
  for (auto& p : published_) p->open();
}

void PipeWireGraph::setPublisher(std::function<void(const ChangeList&)> publisher) {
  std::lock_guard<std::mutex> g(publisherMutex_);
  publisher_ = std::move(publisher);
}

void PipeWireGraph::publish(const ChangeList& changes) {
  if (changes.empty()) return;
  std::function<void(const ChangeList&)> publisher;
  {
    // The publisher is copied under the mutex and called outside it, so a slow call doesn't hold
    // up setPublisher().
    std::lock_guard<std::mutex> g(publisherMutex_);
    publisher = publisher_;
  }
  if (publisher) publisher(changes);
}

void PipeWireGraph::applySnapshot(const GraphSnapshot& snapshot, ChangeList& changes) {
  applier_.apply(snapshot, changes);
  // The feed sinks only beside another sink (PublishedDevice.h).
  otherSinks_ = std::any_of(snapshot.nodes.begin(), snapshot.nodes.end(), [](const GraphNode& node) {
    return node.outputChannels > 0 && !node.sessionFallback;
  });
  for (auto& p : published_) p->offerSink(otherSinks_, changes);
  {
    // Counted after the devices are in place, so start() returns with them already in the state.
    std::lock_guard<std::mutex> g(appliedMutex_);
    ++snapshotsApplied_;
  }
  applied_.notify_all();
}

void PipeWireGraph::setConfiguredDefault(bool input, const std::string& nodeName) {
  GraphLock lock(loop_);
  pw_metadata* defaults = model_->defaultsMetadata();
  // Without the metadata object the choice is dropped, not kept for later.
  if (!defaults) return;
  const std::string value = defaultValueFor(nodeName);
  pw_metadata_set_property(defaults, PW_ID_CORE, input ? "default.configured.audio.source" : "default.configured.audio.sink",
                           "Spa:String:JSON", value.c_str());
}

void PipeWireGraph::plugInDeviceChosenAsDefault(AudioObjectID device, UInt32 defaultSelector) {
  // Selectors other than default input and default output leave the desktop's choice alone.
  const bool input = defaultSelector == kAudioHardwarePropertyDefaultInputDevice;
  if (!input && defaultSelector != kAudioHardwarePropertyDefaultOutputDevice) return;
  for (const auto& p : published_)
    if (p->deviceID() == device) setConfiguredDefault(input, p->nodeName(input));
}

void PipeWireGraph::plugInDeviceIO(AudioObjectID device, DeviceIO* io) {
  for (const auto& p : published_)
    if (p->deviceID() == device) p->deviceIOChanged(io);
}

void PipeWireGraph::publishPlugInDevices() {
  // Under the state mutex, as the applier thread uses the list.
  std::lock_guard<std::mutex> g(state_.mutex);
  std::vector<std::unique_ptr<PublishedDevice>> made = PublishedDevice::makeAll(*this);
  ChangeList changes;
  for (auto& p : made) p->offerSink(otherSinks_, changes);
  // published_ grows under the graph lock too, because loop callbacks such as tryReconnect() walk
  // it without ServerState::mutex.
  GraphLock lock(loop_);
  for (auto& p : made) {
    p->open();
    published_.push_back(std::move(p));
  }
}

void PipeWireGraph::followDeviceFormat(AudioObjectID device) {
  // The device is looked up when the job runs, under ServerState::mutex, so callers need no lock;
  // an ID with no published device does nothing.
  post([this, device](ServerState&, ChangeList& changes) {
    for (auto& p : published_)
      if (p->deviceID() == device) p->followFormat(changes);
  });
}

}  // namespace audioserver
