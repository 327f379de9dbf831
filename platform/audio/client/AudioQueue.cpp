// Audio queues on client streams.
//
// Each queue has one thread of its own, started by AudioQueueStart and ended
// by AudioQueueStop; every callback runs on it. The thread sleeps on the
// stream ring's cycle counter (a futex the server's IO thread bumps every
// cycle) and:
// - output: converts enqueued buffers into the device format and writes them
//   into the ring as room allows; a buffer counts as played, and goes back to
//   its owner through the callback, once the device has read past its last
//   frame, or earlier when all the queue holds would not last the device's
//   next cycle (a few short buffers in flight on a device with a longer
//   cycle would otherwise leave it short every few cycles);
// - input: reads what the device delivered, converts it and fills the oldest
//   enqueued buffer; a full buffer goes to the callback. With no buffer
//   enqueued (the owner is busy) the audio is dropped, so a slow owner never
//   makes anything grow.
// When the server goes away (no cycle for 250 ms and the link closed, or the
// stream closed), or its ring's counters are ones no device produces, the
// queue switches to the local clock: output buffers are consumed at their
// real-time pace, input buffers come back as silence.
#include <AudioToolbox/AudioQueue.h>
#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CFSupport.h>

#include "../wire/DeviceLimits.h"
#include "../wire/SampleConversion.h"
#include "ClientAudioStream.h"
#include "FormatConverter.h"
#include "ServerLink.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

using audioclient::ClientAudioStream;
using audioclient::FormatConverter;

struct OpaqueAudioQueue {
  bool isInput = false;
  AudioStreamBasicDescription format{};
  bool isFloat = false;
  unsigned channels = 0;
  unsigned bytesPerFrame = 0;
  AudioQueueOutputCallback outputCallback = nullptr;
  AudioQueueInputCallback inputCallback = nullptr;
  void* userData = nullptr;
  AudioObjectID device = kAudioObjectUnknown;  // 0: the default device of the direction

  std::mutex mutex;  // guards pending, buffers, running
  std::deque<AudioQueueBufferRef> pending;
  std::vector<AudioQueueBufferRef> buffers;
  bool running = false;

  std::thread thread;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> drainRequested{false};
  std::atomic<bool> finished{false};  // the thread has left its loop
  std::atomic<bool> disposeOnExit{false};  // disposed from its own callback: the thread frees it
  ClientAudioStream stream;

  // Queue thread only.
  FormatConverter converter;
  struct InFlight {
    AudioQueueBufferRef buffer;
    uint64_t endFrame;   // ring position after its last frame
    uint32_t pass;       // the output thread's pass when it went in
  };
  std::deque<InFlight> inFlight;
  std::vector<float> staging;  // converted frames waiting (device format for output, queue format for input)
  size_t stagingPos = 0;       // in frames
  std::vector<float> scratch;
  uint64_t framesToRing = 0;
  uint32_t pass = 0;  // output: bumped each time the thread has waited
  double sampleTime = 0;
  // Set by the queue's thread when the server is gone; read by
  // AudioQueueGetProperty on any thread.
  std::atomic<bool> localClock{false};
};

namespace {

void freeBuffer(AudioQueueBufferRef b) {
  std::free(b->mAudioData);
  std::free(b);
}

constexpr int kCycleWaitMs = 50;
// The highest rate a queue converts from or to; with at most 64 channels it
// bounds every buffer its owner sizes from the format.
constexpr double kMaxSampleRate = 1536000;
constexpr int kServerSilenceMs = 250;
// What an output queue keeps written ahead of the device's reading position
// (below): a cycle and a sixteenth. Just before a cycle that is two cycles in
// the ring, so a device that runs two cycles back to back (a graph catching up
// after a stall) finds them both there, with no chance for the queue's thread
// to refill in between. The sixteenth covers this thread's shortest wait
// between passes on the cycles where the lead decides (a 1024-frame cycle:
// 64 frames, 1.3 ms at 48 kHz; shorter cycles are covered by play-mic's
// three buffers alone). Every frame of lead is latency: a quarter in place of
// the sixteenth cost play-mic 4 ms at 1024 frames.
uint64_t outputLead(uint64_t cycleFrames) { return cycleFrames + cycleFrames / 16; }

// The shortest wait of an output queue whose lead is short but whose buffers
// all went in since its last wait: an owner that hands back empty buffers
// costs at most this many wake-ups, not a spinning thread.
constexpr int64_t kShortestOutputWaitNs = 1000000;

// How long after the cycle it expects an output queue sets its alarm: a
// graph's cycles come a little early or late now and then. Within the time
// the server leaves a waiter to wake by itself (audiowire::kSelfWakeNs), and
// short beside a cycle: the pass that hands the played buffers back comes
// this much later than the cycle.
constexpr uint64_t kSelfWakeMarginNs = 400000;
static_assert(kSelfWakeMarginNs < audiowire::kSelfWakeNs);

bool validFormat(const AudioStreamBasicDescription* f) {
  if (!f || f->mFormatID != kAudioFormatLinearPCM) return false;
  if (!std::isfinite(f->mSampleRate) || f->mSampleRate <= 0 || f->mSampleRate > kMaxSampleRate) return false;
  if (f->mChannelsPerFrame == 0 || f->mChannelsPerFrame > 64 || f->mFramesPerPacket != 1) return false;
  if (f->mFormatFlags & kAudioFormatFlagIsNonInterleaved) return false;
  bool isFloat = f->mFormatFlags & kAudioFormatFlagIsFloat;
  UInt32 bits = isFloat ? 32 : 16;
  if (f->mBitsPerChannel != bits || f->mBytesPerFrame != f->mChannelsPerFrame * bits / 8 ||
      f->mBytesPerPacket != f->mBytesPerFrame)
    return false;
  return isFloat || (f->mFormatFlags & kAudioFormatFlagIsSignedInteger);
}

OSStatus makeQueue(bool isInput, const AudioStreamBasicDescription* format, void* callback, void* userData,
                   AudioQueueRef* outAQ) {
  if (!outAQ) return kAudioQueueErr_InvalidParameter;
  *outAQ = nullptr;
  if (!callback) return kAudioQueueErr_InvalidParameter;
  if (!validFormat(format)) return kAudioFormatUnsupportedDataFormatError;
  auto* q = new OpaqueAudioQueue;
  q->isInput = isInput;
  q->format = *format;
  q->isFloat = format->mFormatFlags & kAudioFormatFlagIsFloat;
  q->channels = format->mChannelsPerFrame;
  q->bytesPerFrame = format->mBytesPerFrame;
  q->userData = userData;
  if (isInput) q->inputCallback = reinterpret_cast<AudioQueueInputCallback>(callback);
  else q->outputCallback = reinterpret_cast<AudioQueueOutputCallback>(callback);
  *outAQ = q;
  return 0;
}

// Queue-format bytes to float frames.
void decode(const OpaqueAudioQueue* q, const void* data, size_t frames, float* out) {
  size_t samples = frames * q->channels;
  if (q->isFloat) {
    std::memcpy(out, data, samples * sizeof(float));
    return;
  }
  const auto* s = static_cast<const int16_t*>(data);
  for (size_t i = 0; i < samples; ++i) out[i] = audiowire::s16ToFloat(s[i]);
}

void encode(const OpaqueAudioQueue* q, const float* in, size_t frames, void* data) {
  size_t samples = frames * q->channels;
  if (q->isFloat) {
    std::memcpy(data, in, samples * sizeof(float));
    return;
  }
  auto* s = static_cast<int16_t*>(data);
  for (size_t i = 0; i < samples; ++i) s[i] = audiowire::floatToS16(in[i]);
}

AudioQueueBufferRef popPending(OpaqueAudioQueue* q) {
  std::lock_guard<std::mutex> g(q->mutex);
  if (q->pending.empty()) return nullptr;
  AudioQueueBufferRef b = q->pending.front();
  q->pending.pop_front();
  return b;
}

AudioQueueBufferRef peekPending(OpaqueAudioQueue* q) {
  std::lock_guard<std::mutex> g(q->mutex);
  return q->pending.empty() ? nullptr : q->pending.front();
}

// The server stopped delivering cycles: decide whether it is gone for good.
bool serverGone(OpaqueAudioQueue* q) { return q->stream.ring().isClosed() || !audioclient::serverLinkAlive(); }

void sleepFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(std::max(seconds, 0.001)));
}

// ---- output ----------------------------------------------------------------

void pumpOutput(OpaqueAudioQueue* q) {
  audiowire::SharedRing& ring = q->stream.ring();
  const unsigned devCh = q->converter.toChannels();
  for (;;) {
    size_t stagedFrames = q->staging.size() / devCh - q->stagingPos;
    if (stagedFrames > 0) {
      uint32_t n = ring.write(q->staging.data() + q->stagingPos * devCh,
                              static_cast<uint32_t>(std::min<size_t>(stagedFrames, UINT32_MAX)));
      q->stagingPos += n;
      q->framesToRing += n;
      if (n < stagedFrames) return;
    }
    q->staging.clear();
    q->stagingPos = 0;
    AudioQueueBufferRef b = popPending(q);
    if (!b) return;
    size_t frames = b->mAudioDataByteSize / q->bytesPerFrame;
    q->scratch.resize(frames * q->channels);
    decode(q, b->mAudioData, frames, q->scratch.data());
    q->converter.process(q->scratch.data(), frames, q->staging);
    q->inFlight.push_back({b, q->framesToRing + q->staging.size() / devCh, q->pass});
  }
}

// The most frames the device has taken in one cycle: what the queue must
// hold ahead of it before the next one. The server announces a cycle, but a
// graph may run longer ones than a stream asked for (PipeWire's quantum
// floor). Learnt from the ring's sample time, which advances by every
// cycle's length whether the ring had the frames or not. Queue thread only.
class CycleLength {
 public:
  explicit CycleLength(uint32_t announced) : frames_(announced), latest_(announced) {}
  uint64_t frames() const { return frames_; }
  // The length of the cycles since the previous look: what the next ones
  // are likely to be.
  uint64_t latest() const { return latest_; }
  void observe(uint32_t seq, uint64_t sampleTime) {
    // The first cycle seen has no predecessor; a sample time that goes back
    // or leaps is the device restarting, not a cycle.
    const uint32_t cycles = seq - seq_;
    if (seen_ && cycles > 0 && sampleTime > sampleTime_) {
      const uint64_t each = (sampleTime - sampleTime_) / cycles;
      if (each > 0 && each <= audiowire::kMaxCycleFrames) {
        frames_ = std::max(frames_, each);
        latest_ = each;
      }
    }
    seen_ = true;
    seq_ = seq;
    sampleTime_ = sampleTime;
  }

 private:
  uint64_t frames_;
  uint64_t latest_;
  bool seen_ = false;
  uint32_t seq_ = 0;
  uint64_t sampleTime_ = 0;
};

// How far the device has got in reading an output ring, in frames. It takes a
// whole cycle's frames at once, but it reads at its rate on average: the
// position is where the latest cycle left the ring plus the time since that
// cycle at the device's rate, never more than a cycle beyond (a device that
// stalls reads nothing more).
struct ReadingPosition {
  uint64_t played = 0;      // where the latest cycle left the ring
  uint64_t cycleNs = 0;     // when that cycle ran; 0 before the first
  double framesPerNs = 0;

  static ReadingPosition of(const audiowire::SharedRing& ring) {
    ReadingPosition p;
    // The time first: the read position is then at least as new as it.
    p.cycleNs = ring.cycleNs();
    p.played = ring.framesRead();
    const double rate = ring.deviceRate();
    p.framesPerNs = rate > 0 ? rate * 1e-9 : 0;
    return p;
  }
  uint64_t at(uint64_t nowNs, uint64_t cycleFrames) const {
    if (cycleNs == 0 || nowNs <= cycleNs || framesPerNs <= 0) return played;
    const double frames = static_cast<double>(nowNs - cycleNs) * framesPerNs;
    return played + std::min<uint64_t>(cycleFrames, static_cast<uint64_t>(frames));
  }
  // When the position will reach `frame`; 0 if never within this cycle.
  uint64_t reachesNs(uint64_t frame, uint64_t cycleFrames) const {
    if (cycleNs == 0 || framesPerNs <= 0 || frame >= played + cycleFrames) return 0;
    if (frame <= played) return cycleNs;
    return cycleNs + static_cast<uint64_t>(static_cast<double>(frame - played) / framesPerNs);
  }
};

void runOutput(OpaqueAudioQueue* q) {
  audiowire::SharedRing& ring = q->stream.ring();
  uint32_t seq = ring.cycleCount();
  auto lastCycle = std::chrono::steady_clock::now();
  CycleLength cycle(q->stream.cycleFrames());
  while (!q->stopRequested.load()) {
    if (q->localClock) {
      AudioQueueBufferRef b = nullptr;
      if (!q->inFlight.empty()) {
        b = q->inFlight.front().buffer;
        q->inFlight.pop_front();
      } else {
        b = popPending(q);
      }
      if (!b) {
        if (q->drainRequested) break;
        sleepFor(0.01);
        continue;
      }
      sleepFor(static_cast<double>(b->mAudioDataByteSize / q->bytesPerFrame) / q->format.mSampleRate);
      if (!q->stopRequested) q->outputCallback(q->userData, q, b);
      continue;
    }
    // The server announces a rate change in the ring; one outside the device
    // limits is not believed.
    if (ring.deviceRate() != q->converter.toRate() && audiowire::deviceRateFits(ring.deviceRate()))
      q->converter.configure(q->format.mSampleRate, q->channels, ring.deviceRate(), q->stream.channels());
    pumpOutput(q);
    const ReadingPosition reading = ReadingPosition::of(ring);
    const uint64_t played = reading.played;
    // A reading position behind what the ring can hold, or past what was
    // written, is no device's: the server rewrote the ring, and believing it
    // would hand buffers back unplayed at any pace. Every decision below uses
    // this one checked value.
    if (played > q->framesToRing || q->framesToRing - played > ring.capacityFrames()) {
      q->localClock = true;
      continue;
    }
    // A played buffer goes back. So does the oldest one before it is played,
    // one at a time, while what the queue holds would not reach the lead past
    // the device's reading position. Handing buffers back as the position
    // moves on, rather than all just after a cycle, takes the owner's audio
    // as it comes, so the owner needs nothing buffered on its side to fill
    // them, which keeps the latency down. Never a buffer in the pass it went
    // in, so an owner that refills at once cannot spin.
    const uint64_t lead = outputLead(cycle.frames());
    const uint64_t wanted = reading.at(audiowire::monotonicNs(), cycle.frames()) + lead;
    bool called = false;
    while (!q->inFlight.empty() && q->inFlight.front().pass != q->pass && !q->stopRequested) {
      const bool done = q->inFlight.front().endFrame <= played;
      const bool short_ = !called && q->inFlight.back().endFrame < wanted;
      if (!done && !short_) break;
      AudioQueueBufferRef b = q->inFlight.front().buffer;
      q->inFlight.pop_front();
      q->outputCallback(q->userData, q, b);
      called = true;
    }
    if (called) continue;
    // A drain ends once the device has played everything, not once the
    // buffers are back.
    if (q->drainRequested && q->inFlight.empty() && !peekPending(q) && q->staging.empty() &&
        played >= q->framesToRing)
      break;
    // Until the position leaves less than the lead written ahead of it, or a
    // cycle calls for a pass: one that leaves the oldest buffer played, or
    // one after which the lead runs short within a cycle (the time above
    // then takes it). A cycle before those has nothing for this thread. With
    // nothing in flight, or a buffer due already, the next cycle whatever it
    // leaves.
    const uint64_t nowNs = audiowire::monotonicNs();
    int64_t waitNs = static_cast<int64_t>(kCycleWaitMs) * 1000000;
    uint64_t target = 0;
    if (!q->inFlight.empty()) {
      const uint64_t end = q->inFlight.back().endFrame;
      const uint64_t due = end >= lead ? reading.reachesNs(end - lead, cycle.frames()) : 0;
      target = q->inFlight.front().endFrame;
      if (due != 0) {
        waitNs = std::clamp<int64_t>(due > nowNs ? static_cast<int64_t>(due - nowNs) : 0, kShortestOutputWaitNs, waitNs);
      } else if (end >= lead) {
        const uint64_t shortAt = end - lead;
        target = std::min(target, shortAt + 1 > cycle.frames() ? shortAt + 1 - cycle.frames() : 0);
      }
      if (target <= played || !q->staging.empty()) target = 0;  // frames waiting for room: any read makes some
    }
    uint32_t now;
    if (target == 0) {
      now = ring.waitForCycleNs(seq, waitNs);
    } else {
      uint64_t deadline = nowNs + static_cast<uint64_t>(waitNs);
      // The alarm set for just after the cycle expected to reach the target,
      // on the cycles' own cadence: the server then has no wake-up to make.
      // One that is late finds this thread up already and waiting again, for
      // the server this time (the expected moment has passed).
      const uint64_t each = cycle.latest();
      if (reading.cycleNs != 0 && reading.framesPerNs > 0 && each > 0) {
        const uint64_t cycles = (target - played + each - 1) / each;
        // Past the time limit is no alarm (and a rate no device has would
        // give a time no integer holds).
        const double afterNs = static_cast<double>(cycles * each) / reading.framesPerNs;
        if (afterNs < static_cast<double>(waitNs)) {
          const uint64_t expected = reading.cycleNs + static_cast<uint64_t>(afterNs) + kSelfWakeMarginNs;
          if (expected > nowNs) deadline = std::min(deadline, expected);
        }
      }
      now = ring.waitForFrameUntil(audiowire::RingCounter::read, target, deadline);
    }
    ++q->pass;
    if (now != seq) {
      // The count again after the sample time: a cycle between the two looks
      // would pair this sample time with one cycle too few. The next look
      // takes it then.
      const uint64_t sampleTime = ring.sampleTime();
      if (ring.cycleCount() == now) cycle.observe(now, sampleTime);
      seq = now;
      lastCycle = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastCycle > std::chrono::milliseconds(kServerSilenceMs) && serverGone(q)) {
      q->localClock = true;
    }
  }
}

// ---- input -----------------------------------------------------------------

// Moves staged queue-format frames into enqueued buffers; full ones go to the callback.
void deliverInput(OpaqueAudioQueue* q, bool dropWhenNoBuffer) {
  for (;;) {
    size_t staged = q->staging.size() / q->channels - q->stagingPos;
    AudioQueueBufferRef b = peekPending(q);
    if (!b) {
      if (dropWhenNoBuffer) {
        q->staging.clear();
        q->stagingPos = 0;
      }
      return;
    }
    UInt32 capacityFrames = b->mAudioDataBytesCapacity / q->bytesPerFrame;
    UInt32 filled = b->mAudioDataByteSize / q->bytesPerFrame;
    size_t take = std::min<size_t>(staged, capacityFrames - filled);
    if (take > 0) {
      encode(q, q->staging.data() + q->stagingPos * q->channels, take,
             static_cast<uint8_t*>(b->mAudioData) + static_cast<size_t>(filled) * q->bytesPerFrame);
      q->stagingPos += take;
      filled += static_cast<UInt32>(take);
      b->mAudioDataByteSize = filled * q->bytesPerFrame;
    }
    if (filled < capacityFrames || (capacityFrames == 0 && staged == 0)) {
      if (q->stagingPos * q->channels == q->staging.size()) {
        q->staging.clear();
        q->stagingPos = 0;
      }
      return;
    }
    popPending(q);
    AudioTimeStamp ts{};
    ts.mSampleTime = q->sampleTime;
    ts.mFlags = kAudioTimeStampSampleTimeValid;
    q->sampleTime += filled;
    if (q->stopRequested) return;
    q->inputCallback(q->userData, q, b, &ts, 0, nullptr);
  }
}

void runInput(OpaqueAudioQueue* q) {
  audiowire::SharedRing& ring = q->stream.ring();
  uint32_t seq = ring.cycleCount();
  auto lastCycle = std::chrono::steady_clock::now();
  std::vector<float> block(static_cast<size_t>(q->stream.cycleFrames() + 1) * q->stream.channels());
  while (!q->stopRequested.load()) {
    if (q->localClock) {
      AudioQueueBufferRef b = peekPending(q);
      size_t frames = b ? b->mAudioDataBytesCapacity / q->bytesPerFrame : 480;
      sleepFor(static_cast<double>(frames) / q->format.mSampleRate);
      if (!b) continue;
      q->staging.assign(frames * q->channels, 0.f);
      q->stagingPos = 0;
      deliverInput(q, true);
      continue;
    }
    uint32_t now = ring.waitForCycle(seq, kCycleWaitMs);
    if (now == seq) {
      if (std::chrono::steady_clock::now() - lastCycle > std::chrono::milliseconds(kServerSilenceMs) && serverGone(q))
        q->localClock = true;
      continue;
    }
    seq = now;
    lastCycle = std::chrono::steady_clock::now();
    if (ring.deviceRate() != q->converter.fromRateOrZero() && audiowire::deviceRateFits(ring.deviceRate()))
      q->converter.configure(ring.deviceRate(), q->stream.channels(), q->format.mSampleRate, q->channels);
    // Counters no device can produce (a server that rewrote the ring) would
    // otherwise read as a full ring for ever: the server is taken as gone.
    if (!ring.countersPossible()) {
      q->localClock = true;
      continue;
    }
    // At most one ring's worth per cycle, whatever the counters say meanwhile.
    for (uint32_t left = ring.capacityFrames(); left > 0;) {
      uint32_t got = ring.read(block.data(), std::min(left, q->stream.cycleFrames()));
      if (got == 0) break;
      left -= got;
      q->converter.process(block.data(), got, q->staging);
      deliverInput(q, true);
    }
  }
}

// The queue whose thread this is (null on other threads): lets a call made
// from a callback recognise its own queue without touching q->thread, which
// the starting thread may still be assigning.
thread_local OpaqueAudioQueue* tOwnQueue = nullptr;

bool onOwnThread(OpaqueAudioQueue* q) { return tOwnQueue == q; }

void threadMain(OpaqueAudioQueue* q) {
  tOwnQueue = q;
  { std::lock_guard<std::mutex> g(q->mutex); }
  pthread_setname_np(pthread_self(), q->isInput ? "AQ input" : "AQ output");
  // Real-time priority below the server's IO threads when the system grants
  // it: a queue that is late by more than its buffers makes the device play
  // silence.
  sched_param sp{};
  sp.sched_priority = 20;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  if (q->isInput) runInput(q);
  else runOutput(q);
  q->finished = true;
  if (q->disposeOnExit) {
    q->thread.detach();  // nobody is left to join it
    q->stream.close();
    for (AudioQueueBufferRef b : q->buffers) freeBuffer(b);
    delete q;
  }
}

void stopQueue(OpaqueAudioQueue* q, bool immediate) {
  {
    std::lock_guard<std::mutex> g(q->mutex);
    if (!q->running) return;
    q->running = false;
  }
  if (!immediate && !q->isInput) q->drainRequested = true;
  else q->stopRequested = true;
  if (onOwnThread(q) || q->thread.joinable()) {
    if (onOwnThread(q)) {
      // From a callback: the thread ends when the callback returns; whoever
      // starts or disposes of the queue next joins it.
      q->stopRequested = true;
    } else {
      if (!immediate) {
        // Drain with a deadline, then stop whatever is left.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!q->finished && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        q->stopRequested = true;
      }
      // The thread may sleep through several cycles: it looks at once.
      if (q->stream.ring().valid()) q->stream.ring().wakeWaiter();
      q->thread.join();
    }
  }
  q->stream.close();
  // Buffers still held by the queue return to their owner's control unplayed.
  std::lock_guard<std::mutex> g(q->mutex);
  q->pending.clear();
  q->inFlight.clear();
  q->staging.clear();
  q->stagingPos = 0;
}

}  // namespace

OSStatus AudioQueueNewOutput(const AudioStreamBasicDescription* format, AudioQueueOutputCallback callback,
                             void* userData, CFRunLoopRef, CFStringRef, UInt32, AudioQueueRef* outAQ) {
  return makeQueue(false, format, reinterpret_cast<void*>(callback), userData, outAQ);
}

OSStatus AudioQueueNewInput(const AudioStreamBasicDescription* format, AudioQueueInputCallback callback, void* userData,
                            CFRunLoopRef, CFStringRef, UInt32, AudioQueueRef* outAQ) {
  return makeQueue(true, format, reinterpret_cast<void*>(callback), userData, outAQ);
}

OSStatus AudioQueueSetProperty(AudioQueueRef q, AudioQueuePropertyID id, const void* data, UInt32 size) {
  if (!q) return kAudioQueueErr_InvalidParameter;
  if (id != kAudioQueueProperty_CurrentDevice) return kAudioQueueErr_InvalidProperty;
  if (size != sizeof(CFStringRef) || !data) return kAudioQueueErr_InvalidPropertySize;
  CFStringRef uid;
  std::memcpy(&uid, data, sizeof uid);
  if (!uid || CFGetTypeID(uid) != CFStringGetTypeID()) return kAudioQueueErr_InvalidPropertyValue;
  AudioObjectPropertyAddress translate = {kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
  AudioObjectID device = 0;
  UInt32 ioSize = sizeof device;
  OSStatus s = AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof uid, &uid, &ioSize, &device);
  if (s != 0) return s;
  if (device == kAudioObjectUnknown) return kAudioQueueErr_InvalidDevice;
  AudioObjectPropertyAddress streams = {kAudioDevicePropertyStreams,
                                        q->isInput ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput,
                                        kAudioObjectPropertyElementMain};
  UInt32 streamBytes = 0;
  if (AudioObjectGetPropertyDataSize(device, &streams, 0, nullptr, &streamBytes) != 0 || streamBytes == 0)
    return kAudioQueueErr_InvalidDevice;
  std::lock_guard<std::mutex> g(q->mutex);
  if (q->running) return kAudioQueueErr_InvalidRunState;
  q->device = device;
  return 0;
}

OSStatus AudioQueueGetProperty(AudioQueueRef q, AudioQueuePropertyID id, void* data, UInt32* size) {
  if (!q || !size) return kAudioQueueErr_InvalidParameter;
  if (id != kAudioQueueProperty_IsRunning) return kAudioQueueErr_InvalidProperty;
  if (*size < sizeof(UInt32) || !data) return kAudioQueueErr_InvalidPropertySize;
  // Running: started, not stopped, and still on the server's device (a queue
  // on the local clock, its server gone, plays to nobody).
  bool running;
  {
    std::lock_guard<std::mutex> g(q->mutex);
    running = q->running;
  }
  const UInt32 value = running && !q->localClock.load() ? 1 : 0;
  std::memcpy(data, &value, sizeof value);
  *size = sizeof value;
  return 0;
}

OSStatus AudioQueueAllocateBuffer(AudioQueueRef q, UInt32 size, AudioQueueBufferRef* outBuffer) {
  if (!q || !outBuffer) return kAudioQueueErr_InvalidParameter;
  *outBuffer = nullptr;
  if (size == 0) return kAudioQueueErr_InvalidParameter;
  void* data = std::calloc(size, 1);
  void* slot = std::malloc(sizeof(AudioQueueBuffer));
  if (!data || !slot) {
    std::free(data);
    std::free(slot);
    return kAudioQueueErr_InvalidParameter;
  }
  auto* b = new (slot) AudioQueueBuffer{size, data, 0, nullptr, 0, nullptr, 0};
  std::lock_guard<std::mutex> g(q->mutex);
  q->buffers.push_back(b);
  *outBuffer = b;
  return 0;
}

OSStatus AudioQueueFreeBuffer(AudioQueueRef q, AudioQueueBufferRef b) {
  if (!q || !b) return kAudioQueueErr_InvalidParameter;
  std::lock_guard<std::mutex> g(q->mutex);
  for (AudioQueueBufferRef p : q->pending)
    if (p == b) return kAudioQueueErr_BufferInQueue;
  auto it = std::find(q->buffers.begin(), q->buffers.end(), b);
  if (it == q->buffers.end()) return kAudioQueueErr_InvalidBuffer;
  q->buffers.erase(it);
  freeBuffer(b);
  return 0;
}

OSStatus AudioQueueEnqueueBuffer(AudioQueueRef q, AudioQueueBufferRef b, UInt32, const AudioStreamPacketDescription*) {
  if (!q || !b) return kAudioQueueErr_InvalidParameter;
  std::lock_guard<std::mutex> g(q->mutex);
  if (std::find(q->buffers.begin(), q->buffers.end(), b) == q->buffers.end()) return kAudioQueueErr_InvalidBuffer;
  if (q->isInput) {
    b->mAudioDataByteSize = 0;
  } else if (b->mAudioDataByteSize > b->mAudioDataBytesCapacity) {
    return kAudioQueueErr_InvalidParameter;
  }
  q->pending.push_back(b);
  return 0;
}

OSStatus AudioQueueStart(AudioQueueRef q, const AudioTimeStamp*) {
  if (!q) return kAudioQueueErr_InvalidParameter;
  {
    std::lock_guard<std::mutex> g(q->mutex);
    if (q->running) return 0;
  }
  if (q->thread.joinable()) q->thread.join();
  if (OSStatus s = q->stream.open(q->device, q->isInput)) return s;
  double deviceRate = q->stream.ring().deviceRate();
  bool ok = q->isInput ? q->converter.configure(deviceRate, q->stream.channels(), q->format.mSampleRate, q->channels)
                       : q->converter.configure(q->format.mSampleRate, q->channels, deviceRate, q->stream.channels());
  if (!ok) {
    q->stream.close();
    return kAudioQueueErr_CannotStart;
  }
  q->stopRequested = false;
  q->drainRequested = false;
  q->finished = false;
  q->localClock = false;
  q->framesToRing = q->stream.ring().framesWritten();
  // The thread takes the mutex first, so it sees q->thread assigned.
  std::lock_guard<std::mutex> g(q->mutex);
  q->running = true;
  q->thread = std::thread(threadMain, q);
  return 0;
}

OSStatus AudioQueueStop(AudioQueueRef q, Boolean immediate) {
  if (!q) return kAudioQueueErr_InvalidParameter;
  stopQueue(q, immediate);
  return 0;
}

OSStatus AudioQueueDispose(AudioQueueRef q, Boolean) {
  if (!q) return kAudioQueueErr_InvalidParameter;
  if (onOwnThread(q)) {
    // From one of its own callbacks: the queue's thread frees it on its way out.
    q->stopRequested = true;
    q->disposeOnExit = true;
    return 0;
  }
  stopQueue(q, true);
  if (q->thread.joinable()) q->thread.join();
  for (AudioQueueBufferRef b : q->buffers) freeBuffer(b);
  delete q;
  return 0;
}
