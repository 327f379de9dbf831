/*
 * Runs one device's audio from a dedicated thread: each cycle passes device input to the input
 * streams' rings, sums the output streams' rings into one mix for the device, then signals every
 * attached ring. Streams sit in a fixed set of slots under slotLock_, which the IO thread holds
 * for a whole cycle, so an edit waits for that cycle to finish. The format and buffers are set
 * before the thread starts and stay fixed until it is joined.
 */
#include "DeviceIO.h"

#include "ProcessTap.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace audioserver {

static uint64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The deadline is absolute, so a retry after a signal does not lengthen the sleep, and a time
// already past returns at once.
static void sleepUntil(uint64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

DeviceIO::DeviceIO(AudioDevice& device) : device_(device) {}

DeviceIO::~DeviceIO() { stop(); }

OSStatus DeviceIO::start() {
  if (thread_.joinable()) return 0;
  format_ = device_.ioFormat();
  // The negated comparison also turns away a NaN sample rate, which a plain <= 0 test would let
  // through.
  if (format_.bufferFrames == 0 || !(format_.sampleRate > 0)) return kAudioDeviceUnsupportedFormatError;
  // With 512 frames and 2 channels this holds 1024 samples; a direction without channels still
  // gets room for one.
  input_.assign(static_cast<size_t>(format_.bufferFrames) * std::max<UInt32>(format_.inputChannels, 1), 0.f);
  mix_.assign(static_cast<size_t>(format_.bufferFrames) * std::max<UInt32>(format_.outputChannels, 1), 0.f);
  scratch_.assign(mix_.size(), 0.f);
  // The device starts before the thread exists. On failure thread_ stays unjoinable, so stop()
  // does nothing and start() can be tried again.
  OSStatus s = device_.startIO();
  if (s != 0) return s;
  stopRequested_ = false;
  device_.running = true;
  thread_ = std::thread([this] { run(); });
  return 0;
}

void DeviceIO::stop() {
  if (!thread_.joinable()) return;
  stopRequested_ = true;
  // The flag is read only at the top of the loop, so a stop during the sleep still lets that cycle
  // run. Joining first keeps stopIO() from overlapping it.
  thread_.join();
  device_.running = false;
  device_.stopIO();
}

void DeviceIO::resume() {
  if (start() != 0) return;
  std::lock_guard<std::mutex> g(slotLock_);
  // Runs after start() has refreshed format_, so the rings get the new rate rather than the old
  // one.
  for (ClientStream* s : slots_)
    if (s) s->ring.setDeviceRate(format_.sampleRate);
}

bool DeviceIO::attach(ClientStream* stream) {
  std::lock_guard<std::mutex> g(slotLock_);
  for (auto& slot : slots_)
    if (!slot) {
      slot = stream;
      return true;
    }
  return false;
}

void DeviceIO::detach(ClientStream* stream) {
  std::lock_guard<std::mutex> g(slotLock_);
  for (auto& slot : slots_)
    if (slot == stream) slot = nullptr;
}

void DeviceIO::closeAll() {
  std::lock_guard<std::mutex> g(slotLock_);
  for (auto& slot : slots_) {
    // Must come before the slot is cleared, as the slot holds the pointer used to reach the ring.
    if (slot) slot->ring.markClosed();
    slot = nullptr;
  }
}

bool DeviceIO::idle() const {
  std::lock_guard<std::mutex> g(slotLock_);
  return std::all_of(slots_.begin(), slots_.end(), [](ClientStream* s) { return s == nullptr; });
}

void DeviceIO::run() {
  // Real-time priority when the system grants it; plain scheduling otherwise.
  sched_param sp{};
  sp.sched_priority = std::min(sched_get_priority_max(SCHED_FIFO), 40);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  pthread_setname_np(pthread_self(), "audio-io");
  const uint64_t start = monotonicNs();
  for (uint64_t n = 0; !stopRequested_.load(std::memory_order_relaxed); ++n) {
    // Cycle 0 waits for due time 1. Each deadline is computed from the same start, not from the
    // previous wake-up.
    sleepUntil(device_.cycleDueNs(start, n + 1));
    cycle(n);
  }
}

// Called on the IO thread.
void DeviceIO::cycle(uint64_t n) {
  const UInt32 frames = format_.bufferFrames;
  // Position of the cycle's first frame: with 512 frames, cycle 3 starts at 1536 and signals 2048
  // at its end.
  const Float64 sampleTime = static_cast<Float64>(n) * frames;
  std::lock_guard<std::mutex> g(slotLock_);
  if (format_.inputChannels > 0) {
    device_.readInput(sampleTime, frames, input_.data());
    for (ClientStream* s : slots_)
      if (s && s->isInput && s->ring.channels() == format_.inputChannels && s->ring.writableFrames() >= frames)
        s->ring.write(input_.data(), frames);
  }
  if (format_.outputChannels > 0) {
    std::fill(mix_.begin(), mix_.end(), 0.f);
    const size_t samples = static_cast<size_t>(frames) * format_.outputChannels;
    // Process taps see every stream before the mix; a muting tap keeps it off the device.
    TapOutputCycle taps(device_.objectID(), frames);
    for (ClientStream* s : slots_) {
      if (!s || s->isInput || s->ring.channels() != format_.outputChannels) continue;
      // The ring may give fewer frames than asked for; only those are added below, and the rest of
      // the mix keeps its zeros.
      uint32_t got = s->ring.read(scratch_.data(), frames);
      if (taps.feed(s->process ? s->process->objectID() : kAudioObjectUnknown, scratch_.data(), got,
                    format_.outputChannels)) {
        continue;
      }
      const size_t gotSamples = static_cast<size_t>(got) * format_.outputChannels;
      for (size_t i = 0; i < gotSamples && i < samples; ++i) mix_[i] += scratch_[i];
    }
    device_.writeMix(sampleTime, frames, mix_.data());
  }
  for (ClientStream* s : slots_)
    if (s) s->ring.signalCycle(static_cast<uint64_t>(sampleTime) + frames);
}

}  // namespace audioserver
