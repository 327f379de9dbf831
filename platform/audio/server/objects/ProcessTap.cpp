#include "ProcessTap.h"

#include "AggregateDevice.h"
#include "state/ServerState.h"

#include <os/lock.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <sstream>

namespace audioserver {

namespace {

constexpr size_t kMaxActiveTaps = 16;

// The router: taps that output cycles feed. Guarded by gRouterLock, which
// output IO threads hold for a cycle's output and request threads only for a
// pointer store; it inherits priority, so an IO thread waiting for it lends
// its priority to a request thread inside.
os_unfair_lock gRouterLock = OS_UNFAIR_LOCK_INIT;

class RouterGuard {
 public:
  RouterGuard() { os_unfair_lock_lock(&gRouterLock); }
  ~RouterGuard() { os_unfair_lock_unlock(&gRouterLock); }
  RouterGuard(const RouterGuard&) = delete;
  RouterGuard& operator=(const RouterGuard&) = delete;
};
std::array<ProcessTap*, kMaxActiveTaps> gActiveTaps{};
// Every tap by object ID, for lookups by UUID and owner. Guarded by
// ServerState::mutex.
std::map<AudioObjectID, std::shared_ptr<ProcessTap>> gTaps;

TapFeedFactory gFeedFactory;

// Test controls, guarded by ServerState::mutex.
std::string gFormat = "float";
std::map<std::string, OSStatus> gFailures;

std::vector<AudioObjectID> parseIDs(const std::string& text) {
  std::vector<AudioObjectID> ids;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) ids.push_back(static_cast<AudioObjectID>(std::strtoul(item.c_str(), nullptr, 10)));
  }
  return ids;
}

std::shared_ptr<ProcessObject> callerProcess(ServerState& state) {
  const pid_t pid = currentClientPID();
  for (const auto& p : state.processes())
    if (p->pid() == pid) return p;
  return nullptr;
}

OSStatus createTap(ServerState& state, const std::string& argument, std::string& reply) {
  if (OSStatus forced = forcedCaptureFailure("tap")) return forced;
  auto owner = callerProcess(state);
  if (!owner) return kAudioHardwareIllegalOperationError;
  TapDescriptionFields fields;
  fields.uuid = lineValue(argument, "uuid");
  fields.name = lineValue(argument, "name");
  fields.processes = parseIDs(lineValue(argument, "processes"));
  fields.exclusive = lineValue(argument, "exclusive") == "1";
  fields.mono = lineValue(argument, "mono") == "1";
  fields.isPrivate = lineValue(argument, "private") == "1";
  fields.muteBehavior = std::strtol(lineValue(argument, "mute").c_str(), nullptr, 10);
  if (fields.uuid.empty() || fields.muteBehavior < 0 || fields.muteBehavior > 2 || findTapByUUID(fields.uuid)) {
    return kAudioHardwareIllegalOperationError;
  }
  if (gFeedFactory) {
    auto tap = std::make_shared<ProcessTap>(state.newObjectID(), std::move(fields), owner->objectID(), owner->pid());
    auto feed = gFeedFactory(state, *tap);
    if (!feed) return kAudioHardwareUnspecifiedError;
    tap->setFeed(std::move(feed));
    state.addObject(tap);
    gTaps[tap->objectID()] = tap;
    reply = "id=" + std::to_string(tap->objectID()) + "\n";
    return 0;
  }
  // Slots change only under the state lock, which this request holds: the
  // tap is made outside the router lock and only the pointer store is inside.
  auto slot = std::find(gActiveTaps.begin(), gActiveTaps.end(), nullptr);
  if (slot == gActiveTaps.end()) return kAudioHardwareUnspecifiedError;
  auto tap = std::make_shared<ProcessTap>(state.newObjectID(), std::move(fields), owner->objectID(), owner->pid());
  state.addObject(tap);
  gTaps[tap->objectID()] = tap;
  {
    RouterGuard router;
    *slot = tap.get();
  }
  reply = "id=" + std::to_string(tap->objectID()) + "\n";
  return 0;
}

OSStatus destroyTap(ServerState& state, const std::string& argument) {
  const auto id = static_cast<AudioObjectID>(std::strtoul(argument.c_str(), nullptr, 10));
  auto it = gTaps.find(id);
  auto owner = callerProcess(state);
  if (it == gTaps.end() || !owner || it->second->ownerProcess() != owner->objectID()) return kAudioHardwareBadObjectError;
  removeTap(state, it->second);
  return 0;
}

std::string listCaptureObjects(ServerState& state) {
  std::ostringstream text;
  for (const auto& [id, tap] : gTaps) text << tap->describe() << "\n";
  for (const auto& device : state.devices())
    if (auto* aggregate = dynamic_cast<AggregateDevice*>(device.get())) text << aggregate->describe() << "\n";
  return text.str();
}

// "format=<float|planar|int16|int24>", "fail=<op>:<status>" (op: tap,
// aggregate, ioproc, start), "fail=" to clear the failures.
OSStatus configure(const std::string& argument, std::string& reply) {
  const auto eq = argument.find('=');
  const std::string key = argument.substr(0, eq), value = eq == std::string::npos ? "" : argument.substr(eq + 1);
  if (key == "format" && (value == "float" || value == "planar" || value == "int16" || value == "int24")) {
    gFormat = value;
    return 0;
  }
  if (key == "fail") {
    if (value.empty()) {
      gFailures.clear();
      return 0;
    }
    const auto colon = value.find(':');
    if (colon != std::string::npos) {
      gFailures[value.substr(0, colon)] = static_cast<OSStatus>(std::strtol(value.c_str() + colon + 1, nullptr, 10));
      return 0;
    }
  }
  reply = "usage: capture-config format=float|planar|int16|int24 | fail=OP:STATUS | fail=";
  return kAudioHardwareIllegalOperationError;
}

}  // namespace


void setTapFeedFactory(TapFeedFactory factory) { gFeedFactory = std::move(factory); }

OSStatus forcedCaptureFailure(const std::string& operation) {
  auto it = gFailures.find(operation);
  return it == gFailures.end() ? 0 : it->second;
}

const std::string& forcedCaptureFormat() { return gFormat; }

ProcessTap::ProcessTap(AudioObjectID id, TapDescriptionFields fields, AudioObjectID ownerProcess, pid_t ownerPID)
    : AudioObject(id, kAudioTapClassID, kAudioObjectClassID, kAudioObjectSystemObject),
      fields_(std::move(fields)),
      ownerProcess_(ownerProcess),
      ownerPID_(ownerPID),
      accumulator_(size_t{kMaxCycleFrames} * 2, 0.f),
      ring_(size_t{kRingFrames} * 2, 0.f) {}

bool ProcessTap::includes(AudioObjectID process) const {
  const bool listed = std::find(fields_.processes.begin(), fields_.processes.end(), process) != fields_.processes.end();
  return fields_.exclusive ? !listed : listed;
}

bool ProcessTap::keepsOffHardware(AudioObjectID process) const {
  if (fields_.muteBehavior == 1) return includes(process);
  if (fields_.muteBehavior == 2) return hasReaders() && includes(process);
  return false;
}

void ProcessTap::addReader() {
  const int readers = readers_.fetch_add(1) + 1;
  if (feed_) {
    feed_->readersChanged(readers);
    return;
  }
  if (readers == 1) {
    std::lock_guard<std::mutex> g(ringLock_);
    availableFrames_ = 0;
    primed_ = false;
  }
}

void ProcessTap::removeReader() {
  const int readers = readers_.fetch_sub(1) - 1;
  if (feed_) feed_->readersChanged(readers);
}

void ProcessTap::accumulate(const float* in, UInt32 frames, UInt32 channels) {
  if (channels == 0) return;
  frames = std::min(frames, kMaxCycleFrames);
  for (UInt32 f = 0; f < frames; ++f) {
    float left = in[size_t{f} * channels];
    float right = channels >= 2 ? in[size_t{f} * channels + 1] : left;
    if (fields_.mono) left = right = 0.5f * (left + right);
    accumulator_[2 * f] += left;
    accumulator_[2 * f + 1] += right;
  }
  accumulatedFrames_ = std::max(accumulatedFrames_, frames);
}

void ProcessTap::emit(UInt32 frames) {
  frames = std::min(frames, kMaxCycleFrames);
  {
    std::lock_guard<std::mutex> g(ringLock_);
    for (UInt32 f = 0; f < frames; ++f) {
      const size_t at = (readFrame_ + availableFrames_) % kRingFrames;
      ring_[2 * at] = accumulator_[2 * f];
      ring_[2 * at + 1] = accumulator_[2 * f + 1];
      if (availableFrames_ == kRingFrames) readFrame_ = (readFrame_ + 1) % kRingFrames;  // oldest gives way
      else ++availableFrames_;
    }
  }
  std::fill(accumulator_.begin(), accumulator_.begin() + 2 * std::max(frames, accumulatedFrames_), 0.f);
  accumulatedFrames_ = 0;
}

void ProcessTap::readStereo(float* out, UInt32 frames) {
  if (feed_) {
    feed_->readStereo(out, frames);
    return;
  }
  std::lock_guard<std::mutex> g(ringLock_);
  if (!primed_) {
    if (availableFrames_ < 2 * size_t{frames}) return;
    primed_ = true;
  }
  if (availableFrames_ < frames) {
    primed_ = false;  // ran dry: build the margin up again
    return;
  }
  for (UInt32 f = 0; f < frames; ++f) {
    out[2 * f] += ring_[2 * readFrame_];
    out[2 * f + 1] += ring_[2 * readFrame_ + 1];
    readFrame_ = (readFrame_ + 1) % kRingFrames;
  }
  availableFrames_ -= frames;
}

bool ProcessTap::hasProperty(const Address& a) const {
  switch (a.selector) {
    case kAudioTapPropertyUID:
    case kAudioObjectPropertyName:
      return true;
    default:
      return AudioObject::hasProperty(a);
  }
}

OSStatus ProcessTap::getProperty(const Address& a, const PropertyValue& q, PropertyValue& out) const {
  switch (a.selector) {
    case kAudioTapPropertyUID: out = PropertyValue::text(fields_.uuid); return 0;
    case kAudioObjectPropertyName: out = PropertyValue::text(fields_.name); return 0;
    default: return AudioObject::getProperty(a, q, out);
  }
}

std::string ProcessTap::describe() const {
  std::string processes;
  for (AudioObjectID p : fields_.processes) processes += (processes.empty() ? "" : ",") + std::to_string(p);
  return "tap " + std::to_string(objectID()) + " uuid=" + fields_.uuid + " owner=" + std::to_string(ownerPID_) +
         " mute=" + std::to_string(fields_.muteBehavior) + " private=" + (fields_.isPrivate ? "1" : "0") +
         " exclusive=" + (fields_.exclusive ? "1" : "0") + " processes=" + (processes.empty() ? "-" : processes) +
         " readers=" + std::to_string(readers_.load()) + " name=" + fields_.name +
         (feed_ ? " feed=(" + feed_->describe() + ")" : "");
}

TapOutputCycle::TapOutputCycle(AudioObjectID device, UInt32 frames) : device_(device), frames_(frames) {
  os_unfair_lock_lock(&gRouterLock);
}

TapOutputCycle::~TapOutputCycle() {
  for (ProcessTap* tap : gActiveTaps) {
    if (tap == nullptr) continue;
    const AudioObjectID clock = tap->clockDevice.load(std::memory_order_relaxed);
    if (clock == kAudioObjectUnknown || clock == device_) tap->emit(frames_);
  }
  os_unfair_lock_unlock(&gRouterLock);
}

bool TapOutputCycle::feed(AudioObjectID process, const float* interleaved, UInt32 frames, UInt32 channels) {
  bool offHardware = false;
  for (ProcessTap* tap : gActiveTaps) {
    if (tap == nullptr || !tap->includes(process)) continue;
    // Only the clock device's cycles are taken: they are the ones that move
    // the accumulator on, so audio of other devices would pile up in it.
    const AudioObjectID clock = tap->clockDevice.load(std::memory_order_relaxed);
    if (clock == kAudioObjectUnknown || clock == device_) tap->accumulate(interleaved, frames, channels);
    offHardware = offHardware || tap->keepsOffHardware(process);
  }
  return offHardware;
}

std::shared_ptr<ProcessTap> findTapByUUID(const std::string& uuid) {
  for (const auto& [id, tap] : gTaps)
    if (tap->fields().uuid == uuid) return tap;
  return nullptr;
}

void removeTap(ServerState& state, const std::shared_ptr<ProcessTap>& tap) {
  if (tap->feed()) tap->feed()->close();
  {
    RouterGuard router;
    for (ProcessTap*& slot : gActiveTaps)
      if (slot == tap.get()) slot = nullptr;
  }
  state.removeObject(tap->objectID());
  gTaps.erase(tap->objectID());
}

void releaseCaptureObjects(ServerState& state, AudioObjectID process, ChangeList& changes) {
  std::vector<AudioObjectID> aggregates;
  for (const auto& device : state.devices())
    if (auto* aggregate = dynamic_cast<AggregateDevice*>(device.get()); aggregate && aggregate->ownerProcess() == process)
      aggregates.push_back(aggregate->objectID());
  for (AudioObjectID id : aggregates) state.removeDevice(id, changes);
  std::vector<std::shared_ptr<ProcessTap>> taps;
  for (const auto& [id, tap] : gTaps)
    if (tap->ownerProcess() == process) taps.push_back(tap);
  for (const auto& tap : taps) removeTap(state, tap);
}

void installSystemCapture(ServerState& state) {
  ServerState* s = &state;
  state.addControlVerb("tap.create", [s](const std::string& argument, std::string& reply, ChangeList&) {
    return createTap(*s, argument, reply);
  });
  state.addControlVerb("tap.destroy", [s](const std::string& argument, std::string&, ChangeList&) {
    return destroyTap(*s, argument);
  });
  state.addControlVerb("taps", [s](const std::string&, std::string& reply, ChangeList&) {
    reply = listCaptureObjects(*s);
    return OSStatus{0};
  });
  state.addTestControlVerb("capture-config", [](const std::string& argument, std::string& reply, ChangeList&) {
    return configure(argument, reply);
  });
  installAggregateDevices(state);
}

}  // namespace audioserver
