/*
 * Mixes the output of selected processes to stereo and buffers it for a reader running on another
 * thread. During an output cycle a TapOutputCycle holds the router lock from construction to
 * destruction: feed adds each stream to the accumulators of matching taps, and the destructor
 * moves them into the rings with emit. readStereo later takes frames out under the ring lock
 * alone. A tap with a feed bypasses the ring and reads from that feed instead. The accumulator
 * belongs to the router lock and the ring counters to the ring lock, so the two sides meet only in
 * emit.
 */
#include "ProcessTap.h"

#include <os/lock.h>

#include <algorithm>
#include <array>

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

}  // namespace

// Both buffers get their full size here, two floats per frame, so accumulate and emit never have
// to grow them on an IO thread.
ProcessTap::ProcessTap(AudioObjectID id, TapDescriptionFields fields, AudioObjectID ownerProcess, pid_t ownerPID)
    : AudioObject(id, kAudioTapClassID, kAudioObjectClassID, kAudioObjectSystemObject),
      fields_(std::move(fields)),
      ownerProcess_(ownerProcess),
      ownerPID_(ownerPID),
      accumulator_(size_t{kMaxCycleFrames} * 2, 0.f),
      ring_(size_t{kRingFrames} * 2, 0.f) {}

bool ProcessTap::includes(AudioObjectID process) const {
  const bool listed = std::find(fields_.processes.begin(), fields_.processes.end(), process) != fields_.processes.end();
  // With exclusive set and an empty list, every process is included; without it, an empty list
  // includes none.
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
  // Only the step from no reader to one empties the ring, dropping audio gathered while nobody
  // listened; a further reader must not disturb one already reading.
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
      // The write position follows from read position and fill: reading at 32760 with 10 frames
      // held, the next goes to 32770 % 32768 = 2. When the ring is full this is the oldest frame
      // itself, so the read position steps on and the count stays.
      const size_t at = (readFrame_ + availableFrames_) % kRingFrames;
      ring_[2 * at] = accumulator_[2 * f];
      ring_[2 * at + 1] = accumulator_[2 * f + 1];
      if (availableFrames_ == kRingFrames) readFrame_ = (readFrame_ + 1) % kRingFrames;  // oldest gives way
      else ++availableFrames_;
    }
  }
  // Clears past the emitted frames when a stream was longer, or its tail would be mixed into the
  // next cycle.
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
    // For 512 frames, reading starts once 1024 are held, which leaves 512 in reserve after the
    // first read.
    if (availableFrames_ < 2 * size_t{frames}) return;
    primed_ = true;
  }
  // A short ring is not read in part: out stays as it came and the held frames wait for the next
  // priming.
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
    // Emits even when no stream was fed, so the ring advances with silence and its reader keeps
    // being supplied.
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
    // Tested outside the clock check: a muting tap holds a stream back from any device, including
    // one whose audio it does not take.
    offHardware = offHardware || tap->keepsOffHardware(process);
  }
  return offHardware;
}

// Slots change only under the state lock, which every caller holds: only the
// pointer store is inside the router lock.
bool routerHasRoom() { return std::find(gActiveTaps.begin(), gActiveTaps.end(), nullptr) != gActiveTaps.end(); }

void routeTap(ProcessTap& tap) {
  auto slot = std::find(gActiveTaps.begin(), gActiveTaps.end(), nullptr);
  if (slot == gActiveTaps.end()) return;
  RouterGuard router;
  *slot = &tap;
}

void unrouteTap(const ProcessTap& tap) {
  // Waits for an output cycle in progress, which holds this lock throughout; a tap that was never
  // routed leaves the slots unchanged.
  RouterGuard router;
  for (ProcessTap*& slot : gActiveTaps)
    if (slot == &tap) slot = nullptr;
}

}  // namespace audioserver
