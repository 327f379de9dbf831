#include "DeviceIO.h"

#include "objects/ProcessTap.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdint>

namespace audioserver {

using audiowire::monotonicNs;

// Sleeps until the monotonic time ns or until stopWord leaves 0, whichever
// comes first.
static void sleepUntil(std::atomic<uint32_t>& stopWord, uint64_t ns) {
  const timespec ts{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
  while (stopWord.load(std::memory_order_acquire) == 0) {
    // An absolute CLOCK_MONOTONIC deadline (FUTEX_WAIT_BITSET without FUTEX_CLOCK_REALTIME).
    long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&stopWord), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0u,
                     &ts, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (r != 0 && errno == ETIMEDOUT) return;
  }
}

static void wake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT32_MAX, nullptr, nullptr, 0);
}

DeviceIO::DeviceIO(AudioDevice& device) : device_(device) {}

DeviceIO::~DeviceIO() { stop(); }

OSStatus DeviceIO::start() {
  if (thread_.joinable()) return 0;
  format_ = device_.ioFormat();
  if (format_.bufferFrames == 0 || !(format_.sampleRate > 0)) return kAudioDeviceUnsupportedFormatError;
  // Room for the largest cycle either clock may run.
  const size_t frames = std::max<size_t>(format_.bufferFrames, kMaxGraphCycleFrames);
  input_.assign(frames * std::max<UInt32>(format_.inputChannels, 1), 0.f);
  mix_.assign(frames * std::max<UInt32>(format_.outputChannels, 1), 0.f);
  scratch_.assign(mix_.size(), 0.f);
  OSStatus s = device_.startIO();
  if (s != 0) return s;
  stopWord_.store(0, std::memory_order_relaxed);
  sampleTime_ = 0;
  graphSampleTime_.store(0, std::memory_order_relaxed);
  device_.running = true;
  running_.store(true, std::memory_order_seq_cst);
  thread_ = std::thread([this] { run(); });
  return 0;
}

// Waits, yielding and then sleeping briefly, while a cycle that is running
// now has not left (each wait lasts at most the rest of one cycle's work).
template <typename Pred>
static void waitWhile(Pred stillRunning) {
  for (int spins = 0; stillRunning(); ++spins) {
    if (spins < 64) sched_yield();
    else usleep(50);
  }
}

// Waits out a cycle that is running now (cycleBusy_ held by someone).
static void waitCycleLeft(const std::atomic<uint32_t>& busy) {
  waitWhile([&] { return busy.load(std::memory_order_seq_cst) != 0; });
}

void DeviceIO::stop() {
  if (!thread_.joinable()) return;
  // Graph cycles check running_ after taking cycleBusy_: once the wait below
  // is over, none runs until start() again.
  running_.store(false, std::memory_order_seq_cst);
  stopWord_.store(1, std::memory_order_release);
  wake(stopWord_);
  clockGiven_.fetch_add(1, std::memory_order_seq_cst);
  wake(clockGiven_);
  thread_.join();
  waitCycleLeft(cycleBusy_);
  device_.running = false;
  device_.stopIO();
}

void DeviceIO::resume() {
  if (start() != 0) return;
  std::lock_guard<std::mutex> g(editLock_);
  for (ClientStream* s : sets_[published_.load(std::memory_order_relaxed)])
    if (s) s->ring.setDeviceRate(format_.sampleRate);
}

void DeviceIO::publish(const StreamSet& next) {
  const uint32_t old = published_.load(std::memory_order_relaxed);
  const uint32_t target = 1 - old;
  // The IO thread left `target` when it was replaced (the wait below, one edit ago).
  sets_[target] = next;
  published_.store(target, std::memory_order_seq_cst);
  // Pairs with the IO thread's store of inUse_ and second look at published_:
  // either it sees the new set, or this loop sees it reading the old one.
  waitWhile([&] { return inUse_.load(std::memory_order_seq_cst) == old; });
}

bool DeviceIO::attach(ClientStream* stream) {
  std::lock_guard<std::mutex> g(editLock_);
  StreamSet next = sets_[published_.load(std::memory_order_relaxed)];
  for (auto& slot : next)
    if (!slot) {
      slot = stream;
      publish(next);
      return true;
    }
  return false;
}

void DeviceIO::detach(ClientStream* stream) {
  std::lock_guard<std::mutex> g(editLock_);
  StreamSet next = sets_[published_.load(std::memory_order_relaxed)];
  bool found = false;
  for (auto& slot : next)
    if (slot == stream) {
      slot = nullptr;
      found = true;
    }
  if (found) publish(next);
}

void DeviceIO::closeAll() {
  std::lock_guard<std::mutex> g(editLock_);
  const StreamSet current = sets_[published_.load(std::memory_order_relaxed)];
  publish(StreamSet{});
  for (ClientStream* s : current)
    if (s) s->ring.markClosed();
}

bool DeviceIO::idle() const {
  std::lock_guard<std::mutex> g(editLock_);
  const StreamSet& current = sets_[published_.load(std::memory_order_relaxed)];
  return std::all_of(current.begin(), current.end(), [](ClientStream* s) { return s == nullptr; });
}

bool DeviceIO::takeClock(const void* holder, const void* from) {
  const void* current = clockHolder_.load(std::memory_order_acquire);
  if (current == holder) return true;
  if (current != nullptr && current != from) return false;
  clockTakenNs_.store(monotonicNs(), std::memory_order_seq_cst);  // before: the IO thread judges the new holder by it
  return clockHolder_.compare_exchange_strong(current, holder, std::memory_order_acq_rel);
}

void DeviceIO::releaseClock(const void* holder) {
  const void* expected = holder;
  if (clockHolder_.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst)) {
    // The IO thread takes up its own cycles within a period.
    clockGiven_.fetch_add(1, std::memory_order_seq_cst);
    wake(clockGiven_);
    waitCycleLeft(cycleBusy_);
  }
}

const DeviceIO::StreamSet& DeviceIO::enterSet() {
  uint32_t set;
  do {
    set = published_.load(std::memory_order_seq_cst);
    inUse_.store(set, std::memory_order_seq_cst);
  } while (published_.load(std::memory_order_seq_cst) != set);
  return sets_[set];
}

// Called on the holder's real-time thread.
bool DeviceIO::runGraphCycle(const void* holder, uint32_t frames, float* input) {
  if (frames == 0 || frames > kMaxGraphCycleFrames || holder == nullptr) return false;
  if (clockHolder_.load(std::memory_order_acquire) != holder) return false;
  if (cycleBusy_.exchange(1, std::memory_order_seq_cst) != 0) return false;
  bool ran = false;
  if (clockHolder_.load(std::memory_order_seq_cst) == holder && running_.load(std::memory_order_seq_cst)) {
    const StreamSet& streams = enterSet();
    const Float64 sampleTime = static_cast<Float64>(sampleTime_);
    // Mix first, then the input at the end of those frames: a loopback
    // device gives back this cycle's mix, not the previous one's.
    mixOutputs(sampleTime, frames, streams);
    // Straight into the graph's buffer when it wants the input.
    readInputs(sampleTime + frames, frames, streams, input ? input : input_.data());
    sampleTime_ += frames;
    signalStreams(sampleTime_, streams);
    inUse_.store(kNoSet, std::memory_order_seq_cst);
    graphCycleNs_.store(monotonicNs(), std::memory_order_seq_cst);
    graphCycleFrames_.store(frames, std::memory_order_relaxed);
    graphSampleTime_.store(sampleTime_, std::memory_order_release);
    ran = true;
  }
  cycleBusy_.store(0, std::memory_order_seq_cst);
  return ran;
}

// How far past the graph's next cycle the line may lie and still be waited
// for. A browser's streams change the quantum as they come and go (1024,
// 512, then 1024 again as the last one leaves), and the line then lay 10 to
// 50 ms past it at every release; waiting only a period more kept the rest,
// and play-mic's ring went empty over half a dozen joins of headless
// Chromium. Beyond this, a hold on another clock drifted the line away.
constexpr uint64_t kMostGraphLeadNs = 100000000;

// The IO thread, the clock just given back: when its first own cycle is due.
//
// A graph cycle takes all its frames from the output rings at once, at its
// start, where the IO's cycles take a period at a time: while the graph
// holds the clock the device reads further ahead of real time, by up to its
// cycle. Taking up a cadence from where the graph left the sample time
// would keep that lead for good, and every recorder that joins and leaves
// adds to it, until a writer that keeps real time (play-mic fed as it
// plays) finds its ring empty: silence in the middle of the audio. So the
// IO's cycles go back to the line they followed before the graph took
// over, a period of sample time a period of monotonic time. The line is
// bounded by the graph's latest cycle: it is due no earlier than when the
// graph's next cycle would have come, and no later than kMostGraphLeadNs
// and a period after that (where a graph on another clock, a sound card's,
// drifted the line away over a long hold); and at most a few periods in the
// past, run back to back (the clock was given back late).
uint64_t DeviceIO::resumeAfterGraphNs(uint64_t lineNs, uint64_t lineSample, uint64_t periodNs) const {
  const uint64_t now = monotonicNs();
  const uint64_t reached = graphSampleTime_.load(std::memory_order_acquire);
  uint64_t due = now + periodNs;
  if (reached > lineSample) {
    const double nsPerFrame = 1e9 / format_.sampleRate;
    const uint64_t line =
        lineNs + static_cast<uint64_t>(std::llround(static_cast<double>(reached - lineSample + format_.bufferFrames) * nsPerFrame));
    const uint64_t next = graphCycleNs_.load(std::memory_order_relaxed) +
                          static_cast<uint64_t>(std::llround(graphCycleFrames_.load(std::memory_order_relaxed) * nsPerFrame));
    due = std::clamp(line, next, next + periodNs + kMostGraphLeadNs);
  }
  const uint64_t latest = 4 * periodNs;
  return std::max(due, now > latest ? now - latest : 0);
}

void DeviceIO::run() {
  // Real-time priority when the system grants it; plain scheduling otherwise.
  sched_param sp{};
  sp.sched_priority = std::min(sched_get_priority_max(SCHED_FIFO), 40);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  pthread_setname_np(pthread_self(), "audio-io");
  const UInt32 frames = format_.bufferFrames;
  const uint64_t periodNs = static_cast<uint64_t>(std::llround(frames * 1e9 / format_.sampleRate));
  // The first stretch follows the device's own timeline from sample 0; after
  // the graph held the clock, a new stretch on the monotonic clock takes up
  // the line the IO's own cycles followed (resumeAfterGraphNs).
  uint64_t start = monotonicNs();
  uint64_t n = 0;
  bool ownTimeline = true;
  // The line: the latest own cycle's due time and the sample time it reached.
  uint64_t lineNs = start, lineSample = 0;
  for (;;) {
    const uint64_t due = ownTimeline ? device_.cycleDueNs(start, n + 1) : start + (n + 1) * periodNs;
    sleepUntil(stopWord_, due);
    if (stopWord_.load(std::memory_order_acquire) != 0) break;
    if (clockHolder_.load(std::memory_order_acquire) != nullptr) {
      // The graph runs the cycles: sleep until the clock is given back (or
      // the IO stops), then take up a cadence of our own on our old line.
      // Both count clockGiven_ up before they wake it, so no wake-up is
      // lost; the time limit only bounds one that would be. While the graph
      // holds the clock this thread costs nothing but a look every 250 ms
      // (it used to wake every 200 ms and then sleep a period). A holder
      // that has run no cycle for kSilentHolderNs loses the clock: one that
      // took it and was never run again (a node's late cycle after its
      // stopper gave the clock back) would otherwise stop the device for
      // good.
      for (;;) {
        const uint32_t given = clockGiven_.load(std::memory_order_seq_cst);
        const void* holder = clockHolder_.load(std::memory_order_seq_cst);
        if (holder == nullptr || stopWord_.load(std::memory_order_acquire) != 0) break;
        const uint64_t seen = std::max(clockTakenNs_.load(std::memory_order_seq_cst),
                                       graphCycleNs_.load(std::memory_order_seq_cst));
        if (monotonicNs() - seen > kSilentHolderNs) {
          clockHolder_.compare_exchange_strong(holder, nullptr, std::memory_order_seq_cst);
          continue;
        }
        const timespec limit{0, 250000000};
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&clockGiven_), FUTEX_WAIT | FUTEX_PRIVATE_FLAG, given, &limit,
                nullptr, 0);
      }
      if (stopWord_.load(std::memory_order_acquire) != 0) break;
      start = resumeAfterGraphNs(lineNs, lineSample, periodNs) - periodNs;
      n = 0;
      ownTimeline = false;
      continue;
    }
    if (cycleBusy_.exchange(1, std::memory_order_seq_cst) != 0) continue;
    if (clockHolder_.load(std::memory_order_seq_cst) == nullptr) {
      const StreamSet& streams = enterSet();
      const Float64 sampleTime = static_cast<Float64>(sampleTime_);
      readInputs(sampleTime, frames, streams, input_.data());
      mixOutputs(sampleTime, frames, streams);
      sampleTime_ += frames;
      signalStreams(sampleTime_, streams);
      inUse_.store(kNoSet, std::memory_order_seq_cst);
      lineNs = due;
      lineSample = sampleTime_;
      ++n;
    }
    cycleBusy_.store(0, std::memory_order_seq_cst);
  }
}

// Called by whoever runs the cycle: the device's input, into every attached input stream.
void DeviceIO::readInputs(Float64 sampleTime, UInt32 frames, const StreamSet& streams, float* into) {
  if (format_.inputChannels == 0) return;
  device_.readInput(sampleTime, frames, into);
  for (ClientStream* s : streams)
    if (s && s->isInput && s->ring.channels() == format_.inputChannels && s->ring.writableFrames() >= frames)
      s->ring.write(into, frames);
}

// Called by whoever runs the cycle: every attached output stream, past the taps, into the device.
void DeviceIO::mixOutputs(Float64 sampleTime, UInt32 frames, const StreamSet& streams) {
  if (format_.outputChannels == 0) return;
  const size_t samples = static_cast<size_t>(frames) * format_.outputChannels;
  bool mixed = false;  // the first stream is read straight into the mix, the others added
  // Process taps see every stream before the mix; a muting tap keeps it off the device.
  TapOutputCycle taps(device_.objectID(), frames);
  for (ClientStream* s : streams) {
    if (!s || s->isInput || s->ring.channels() != format_.outputChannels) continue;
    float* audio = mixed ? scratch_.data() : mix_.data();
    uint32_t got = s->ring.read(audio, frames);
    // One client's NaN or infinity would poison the sum for every reader.
    const size_t gotSamples = std::min(static_cast<size_t>(got) * format_.outputChannels, samples);
    for (size_t i = 0; i < gotSamples; ++i)
      if (!std::isfinite(audio[i])) audio[i] = 0.f;
    if (taps.feed(s->process ? s->process->objectID() : kAudioObjectUnknown, audio, got, format_.outputChannels)) {
      continue;  // kept off the device (a stream read into the mix is overwritten or cleared below)
    }
    if (!mixed) {
      std::fill(mix_.begin() + gotSamples, mix_.begin() + samples, 0.f);
      mixed = true;
    } else {
      for (size_t i = 0; i < gotSamples; ++i) mix_[i] += scratch_[i];
    }
  }
  if (!mixed) std::fill_n(mix_.begin(), samples, 0.f);
  device_.writeMix(sampleTime, frames, mix_.data());
}

void DeviceIO::signalStreams(uint64_t sampleTime, const StreamSet& streams) {
  for (ClientStream* s : streams)
    if (s) s->ring.signalCycle(sampleTime, s->isInput ? audiowire::RingCounter::written : audiowire::RingCounter::read);
}

}  // namespace audioserver
