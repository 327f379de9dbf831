// IO procs: a client thread per started IO proc serves the device's streams
// (opened with StreamOpen, like an audio queue's): once per device cycle it
// reads the input ring, hands the cycle to the block in the device's input
// stream format (kAudioDevicePropertyStreamFormat, input scope), and writes
// what the block put into the output buffer list (interleaved float, the
// device's output channels) to the output ring, keeping at most
// kOutputLeadCycles cycles queued. Between cycles it waits on a ring's futex.
//
// Threading: create/start/stop/destroy may run on any thread but the IO
// proc's own; one registry mutex serialises them. The IO thread allocates
// nothing after start (buffers are sized from the stream at start) and takes
// no lock.
#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/AudioHardwareIOProc.h>

#include "../wire/SharedRing.h"
#include "CaptureRequests.h"
#include "ClientAudioStream.h"
#include "ServerLink.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct OpaqueAudioDeviceIOProc {
  AudioObjectID device = kAudioObjectUnknown;
  dispatch_queue_t queue = nullptr;
  AudioDeviceIOBlock block;

  // Set while started. The input side is used when the device has input
  // channels, the output side when it has output channels.
  std::thread thread;
  std::atomic<bool> stopRequested{false};
  uint32_t streamID = 0;
  audiowire::SharedRing ring;
  uint32_t cycleFrames = 0;
  AudioStreamBasicDescription format{};
  std::vector<float> interleaved;
  std::vector<std::vector<uint8_t>> planes;
  std::vector<uint8_t> listStorage;
  uint32_t outputStreamID = 0;
  audiowire::SharedRing outputRing;
  std::vector<float> output;
};

namespace {

std::mutex gRegistryMutex;
std::map<AudioDeviceIOProcID, std::unique_ptr<OpaqueAudioDeviceIOProc>>& registry() {
  static auto* procs = new std::map<AudioDeviceIOProcID, std::unique_ptr<OpaqueAudioDeviceIOProc>>();
  return *procs;
}

bool isFloat(const AudioStreamBasicDescription& f) { return (f.mFormatFlags & kAudioFormatFlagIsFloat) != 0; }
bool isPlanar(const AudioStreamBasicDescription& f) {
  return (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
}

// Bytes of one sample in the client-facing format.
uint32_t sampleBytes(const AudioStreamBasicDescription& f) {
  if (isFloat(f)) return 4;
  return f.mBitsPerChannel == 0 ? 4 : (f.mBitsPerChannel + 7) / 8;
}

// One float sample into a signed integer of `bytes` bytes, little-endian,
// clamped, scaled to the integer's full range.
void storeInteger(float x, uint32_t bytes, uint8_t* out) {
  const float clamped = !(x <= 1.0f) ? 1.0f : (x < -1.0f ? -1.0f : x);
  const double scale = std::ldexp(1.0, static_cast<int>(bytes * 8 - 1)) - 1.0;
  const auto v = static_cast<int64_t>(clamped * scale);
  for (uint32_t b = 0; b < bytes; ++b) out[b] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * b));
}

// Sizes the conversion buffers for the stream and its reported format.
void prepareBuffers(OpaqueAudioDeviceIOProc& p) {
  const uint32_t channels = p.ring.channels();
  const uint32_t bytes = sampleBytes(p.format);
  const bool planar = isPlanar(p.format) && channels > 1;
  p.interleaved.assign(size_t{p.cycleFrames} * channels, 0.f);
  p.planes.assign(planar ? channels : 1, std::vector<uint8_t>(size_t{p.cycleFrames} * bytes * (planar ? 1 : channels)));
  p.listStorage.assign(sizeof(AudioBufferList) + p.planes.size() * sizeof(AudioBuffer), 0);
  auto* list = reinterpret_cast<AudioBufferList*>(p.listStorage.data());
  list->mNumberBuffers = static_cast<UInt32>(p.planes.size());
  for (size_t i = 0; i < p.planes.size(); ++i) {
    list->mBuffers[i].mNumberChannels = planar ? 1 : channels;
    list->mBuffers[i].mDataByteSize = static_cast<UInt32>(p.planes[i].size());
    list->mBuffers[i].mData = p.planes[i].data();
  }
}

// The ring's float frames in the reported format. Called on the IO thread.
void convertCycle(OpaqueAudioDeviceIOProc& p) {
  const uint32_t channels = p.ring.channels();
  const uint32_t bytes = sampleBytes(p.format);
  const bool planar = p.planes.size() > 1;
  const bool flt = isFloat(p.format);
  for (uint32_t f = 0; f < p.cycleFrames; ++f) {
    for (uint32_t c = 0; c < channels; ++c) {
      const float x = p.interleaved[size_t{f} * channels + c];
      uint8_t* out = planar ? p.planes[c].data() + size_t{f} * bytes
                            : p.planes[0].data() + (size_t{f} * channels + c) * bytes;
      if (flt) std::memcpy(out, &x, 4);
      else storeInteger(x, bytes, out);
    }
  }
}

constexpr uint32_t kOutputLeadCycles = 3;

void runIOProc(OpaqueAudioDeviceIOProc* p) {
  pthread_setname_np(pthread_self(), "ioproc");
  // Real-time priority when the system grants it, as the server's IO threads.
  sched_param sp{};
  sp.sched_priority = std::min(sched_get_priority_max(SCHED_FIFO), 40);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  const bool hasInput = p->streamID != 0;
  const bool hasOutput = p->outputStreamID != 0;
  audiowire::SharedRing& clock = hasInput ? p->ring : p->outputRing;
  AudioBufferList emptyInput{0, {{0, 0, nullptr}}};
  auto* input = hasInput ? reinterpret_cast<AudioBufferList*>(p->listStorage.data()) : &emptyInput;
  const uint32_t outChannels = hasOutput ? p->outputRing.channels() : 0;
  AudioBufferList output{hasOutput ? 1u : 0u, {{outChannels, 0, hasOutput ? p->output.data() : nullptr}}};
  const uint32_t outBytes = static_cast<uint32_t>(size_t{p->cycleFrames} * outChannels * sizeof(float));
  // Whether the next cycle can run: a full input cycle is there, or (output
  // only) the output ring wants more.
  auto ready = [&] {
    if (hasInput) return p->ring.readableFrames() >= p->cycleFrames;
    const uint64_t queued = p->outputRing.framesWritten() - p->outputRing.framesRead();
    return queued < uint64_t{kOutputLeadCycles} * p->cycleFrames && p->outputRing.writableFrames() >= p->cycleFrames;
  };
  // Counters no device produces (a server that rewrote a ring) would make
  // every cycle ready at once, unpaced: the stream is taken as ended, as a
  // closed one.
  auto possible = [&] {
    return (!hasInput || p->ring.countersPossible()) && (!hasOutput || p->outputRing.countersPossible());
  };
  uint32_t seen = clock.cycleCount();
  while (!p->stopRequested.load(std::memory_order_relaxed)) {
    if (!ready()) seen = clock.waitForCycle(seen, 50);
    if (clock.isClosed()) return;
    while (!p->stopRequested.load(std::memory_order_relaxed) && ready()) {
      if (!possible()) return;
      if (hasInput) {
        p->ring.read(p->interleaved.data(), p->cycleFrames);
        convertCycle(*p);
      }
      if (hasOutput) {
        std::fill(p->output.begin(), p->output.end(), 0.f);
        output.mBuffers[0].mDataByteSize = outBytes;
      }
      AudioTimeStamp now{};
      timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);  // the host clock: monotonic nanoseconds
      now.mHostTime = static_cast<UInt64>(ts.tv_sec) * 1000000000ull + static_cast<UInt64>(ts.tv_nsec);
      now.mSampleTime = static_cast<Float64>(clock.sampleTime());
      now.mRateScalar = 1.0;
      now.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
      if (p->queue != nullptr) {
        dispatch_sync(p->queue, [&] { p->block(&now, input, &now, &output, &now); });
      } else {
        p->block(&now, input, &now, &output, &now);
      }
      if (hasOutput && p->outputRing.writableFrames() >= p->cycleFrames) {
        p->outputRing.write(p->output.data(), p->cycleFrames);
      }
    }
  }
}

// Closes the stream on the server; the ring mapping goes with the IO proc.
void closeStream(uint32_t streamID) {
  audiowire::MessageWriter w(audiowire::MessageType::StreamClose, audioclient::nextRequestID());
  w.putU32(streamID);
  audioclient::Reply reply;
  if (audioclient::serverRequest(w, reply) && reply.fd >= 0) close(reply.fd);
}

// Opens the device's stream in one direction and maps its ring. Status 0
// with streamID 0 means the device has no channels that way.
OSStatus openStream(AudioObjectID device, bool isInput, uint32_t& streamID, uint32_t& cycleFrames,
                    audiowire::SharedRing& ring) {
  streamID = 0;
  audiowire::MessageWriter w(audiowire::MessageType::StreamOpen, audioclient::nextRequestID());
  w.putU32(device);
  w.putU32(isInput ? 1 : 0);
  audioclient::Reply reply;
  if (!audioclient::serverRequest(w, reply)) return kAudioHardwareNotRunningError;
  audiowire::MessageReader r(reply.bytes.data(), reply.bytes.size());
  const OSStatus status = r.getI32();
  if (status == kAudioHardwareBadDeviceError) {  // no stream that way
    if (reply.fd >= 0) close(reply.fd);
    return 0;
  }
  if (status != 0 || !r.ok()) {
    if (reply.fd >= 0) close(reply.fd);
    return status != 0 ? status : kAudioHardwareUnspecifiedError;
  }
  const uint32_t id = r.getU32();
  const AudioObjectID replyDevice = r.getU32();
  const double rate = r.getF64();
  const uint32_t channels = r.getU32();
  cycleFrames = r.getU32();
  if (!r.ok() || reply.fd < 0) {
    if (reply.fd >= 0) close(reply.fd);
    closeStream(id);
    return kAudioHardwareUnspecifiedError;
  }
  // attach() takes the descriptor, also when it fails.
  if (!ring.attach(reply.fd) || !audioclient::streamReplyFits(id, replyDevice, rate, channels, cycleFrames, ring)) {
    closeStream(id);
    return kAudioHardwareUnspecifiedError;
  }
  streamID = id;
  return 0;
}

// The rings stay mapped until the next start (which maps new ones) or the
// IO proc's destruction.
void closeStreams(OpaqueAudioDeviceIOProc& p) {
  if (p.streamID != 0) closeStream(p.streamID);
  if (p.outputStreamID != 0) closeStream(p.outputStreamID);
  p.streamID = p.outputStreamID = 0;
}

// Called with gRegistryMutex held.
void stopLocked(OpaqueAudioDeviceIOProc& p) {
  if (!p.thread.joinable()) return;
  p.stopRequested = true;
  p.thread.join();
  closeStreams(p);
}

}  // namespace

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID device,
                                            dispatch_queue_t queue, AudioDeviceIOBlock block) {
  if (outIOProcID) *outIOProcID = nullptr;
  if (outIOProcID == nullptr || !block) return kAudioHardwareIllegalOperationError;
  std::string answer;
  if (OSStatus status = audioclient::captureRequest("ioproc.create", std::to_string(device), answer)) return status;
  auto proc = std::make_unique<OpaqueAudioDeviceIOProc>();
  proc->device = device;
  proc->queue = queue;
  proc->block = std::move(block);
  AudioDeviceIOProcID id = proc.get();
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  registry()[id] = std::move(proc);
  *outIOProcID = id;
  return 0;
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  auto it = registry().find(procID);
  if (it == registry().end() || it->second->device != device) return kAudioHardwareBadObjectError;
  OpaqueAudioDeviceIOProc& p = *it->second;
  if (p.thread.joinable()) return 0;
  std::string answer;
  if (OSStatus status = audioclient::captureRequest("ioproc.start", std::to_string(device), answer)) return status;

  uint32_t inputCycle = 0, outputCycle = 0;
  if (OSStatus status = openStream(device, true, p.streamID, inputCycle, p.ring)) return status;
  if (OSStatus status = openStream(device, false, p.outputStreamID, outputCycle, p.outputRing)) {
    closeStreams(p);
    return status;
  }
  if (p.streamID == 0 && p.outputStreamID == 0) return kAudioHardwareBadDeviceError;
  p.cycleFrames = p.streamID != 0 ? inputCycle : outputCycle;
  if (p.streamID != 0) {
    const AudioObjectPropertyAddress formatAddress{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput,
                                                   kAudioObjectPropertyElementMain};
    UInt32 size = sizeof p.format;
    if (OSStatus status = AudioObjectGetPropertyData(device, &formatAddress, 0, nullptr, &size, &p.format)) {
      closeStreams(p);
      return status;
    }
    prepareBuffers(p);
    p.ring.discardAll();
  }
  if (p.outputStreamID != 0) p.output.assign(size_t{p.cycleFrames} * p.outputRing.channels(), 0.f);
  p.stopRequested = false;
  p.thread = std::thread(runIOProc, &p);
  return 0;
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  auto it = registry().find(procID);
  if (it == registry().end() || it->second->device != device) return kAudioHardwareBadObjectError;
  stopLocked(*it->second);
  return 0;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  auto it = registry().find(procID);
  if (it == registry().end() || it->second->device != device) return kAudioHardwareBadObjectError;
  stopLocked(*it->second);
  registry().erase(it);
  return 0;
}
