#include "MicFeed.h"

#include "StreamLayout.h"

#include <CoreFoundation/CFSupport.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace {

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int kQueueBuffers = 3;
constexpr int64_t kRingBuffers = 25;  // 250 ms of 10 ms buffers
constexpr size_t kReadBlock = 4096;

// Called on the queue's thread once per played buffer: refill it from the
// ring, silence for whatever is missing, and hand it back.
//
// Only whole frames leave the ring: when the caller has sent part of a frame
// (standard input arrives in chunks of any size) and the ring runs dry, that
// part waits for the rest of its frame. Taking it would shift every later
// sample by a byte and turn the rest of the stream into noise.
//
// Latency that waits for good is caught up as MicCatchUp.h says: frames
// squeezed into the buffer, and whole buffers of silence skipped; audio a
// listener hears is never cut.
void micOutputCallback(void* userData, AudioQueueRef queue, AudioQueueBufferRef buffer) {
  if (!userData) return;
  auto* context = static_cast<MicPlaybackContext*>(userData);
  // Only this thread reads, so what is available can only grow after the snapshot.
  const ByteRingBuffer::Snapshot ring = context->ring->snapshot();
  int64_t whole = ring.available - ring.available % ring.frameAlign;
  const MicCatchUp::Take rule = context->catchUp.beforeTake(
      whole, context->writerClock.producedSince(steadyNs(), context->bytesPerBuffer * 100));
  const int64_t bufferBytes = context->bytesPerBuffer;
  const int64_t take = whole < bufferBytes ? whole : bufferBytes;
  int64_t got = context->ring->read(buffer->mAudioData, take, false);
  whole -= got;
  // A silent buffer with more behind it is skipped while the rule allows.
  int64_t skipped = 0;
  while (got == bufferBytes && skipped + bufferBytes <= rule.skipSilence && whole >= bufferBytes &&
         isSilent(static_cast<const int16_t*>(buffer->mAudioData), bufferBytes / 2)) {
    got = context->ring->read(buffer->mAudioData, bufferBytes, false);
    whole -= got;
    skipped += bufferBytes;
  }
  context->catchUp.skippedSilence(skipped);
  const auto frameBytes = context->frameBytes;
  const int64_t extra = std::min<int64_t>(rule.squeezeFrames * frameBytes, static_cast<int64_t>(context->extraFrames.size()));
  if (extra > 0 && frameBytes % 2 == 0 && got == bufferBytes && whole >= extra &&
      context->ring->read(context->extraFrames.data(), extra, false) == extra) {
    squeezeFrames(static_cast<int16_t*>(buffer->mAudioData), reinterpret_cast<const int16_t*>(context->extraFrames.data()),
                  got / frameBytes, extra / frameBytes, static_cast<uint32_t>(frameBytes / 2));
  }
  std::fill_n(static_cast<uint8_t*>(buffer->mAudioData) + got, bufferBytes - got, 0);
  buffer->mAudioDataByteSize = static_cast<UInt32>(bufferBytes);
  AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
}

}  // namespace

void squeezeFrames(int16_t* audio, const int16_t* extra, int64_t frames, int64_t extraFrames, uint32_t channels) {
  if (frames < 2 || extraFrames <= 0) return;
  // Output frame i sits at i * (frames + extra - 1) / (frames - 1) in the
  // input, at or after input frame i: no earlier output frame has
  // overwritten the two input frames it lies between.
  const double step = static_cast<double>(frames + extraFrames - 1) / static_cast<double>(frames - 1);
  auto input = [&](int64_t j) { return j < frames ? audio + j * channels : extra + (j - frames) * channels; };
  for (int64_t i = 0; i < frames; ++i) {
    const double at = static_cast<double>(i) * step;
    int64_t j = std::min<int64_t>(static_cast<int64_t>(at), frames + extraFrames - 2);
    const double f = at - static_cast<double>(j);
    const int16_t* a = input(j);
    const int16_t* b = input(j + 1);
    for (uint32_t c = 0; c < channels; ++c) {
      const double v = a[c] * (1.0 - f) + b[c] * f;
      audio[i * channels + c] = static_cast<int16_t>(std::lround(v));
    }
  }
}

void squeezeFrame(int16_t* audio, const int16_t* extra, int64_t frames, uint32_t channels) {
  squeezeFrames(audio, extra, frames, 1, channels);
}

bool isSilent(const int16_t* samples, int64_t count) {
  for (int64_t i = 0; i < count; ++i)
    if (samples[i] > kSilenceLevel || samples[i] < -kSilenceLevel) return false;
  return true;
}

namespace {

[[noreturn]] void fail(const char* call, OSStatus status) {
  std::fprintf(stderr, "%s failed: %d\n", call, static_cast<int>(status));
  std::exit(1);
}

}  // namespace

OSStatus setQueueDeviceUID(AudioQueueRef queue, const std::string& uid) {
  CFOwned<CFStringRef> value(cfStringFromUtf8(uid));
  CFStringRef ref = value.get();
  return AudioQueueSetProperty(queue, kAudioQueueProperty_CurrentDevice, &ref, sizeof ref);
}

namespace {

constexpr int kPollMs = 100;            // how often the reading loop looks at the queue
constexpr int kServerReturnSeconds = 3;  // how long a lost server may take to come back

bool queueRunning(AudioQueueRef queue) {
  UInt32 running = 0;
  UInt32 size = sizeof running;
  return AudioQueueGetProperty(queue, kAudioQueueProperty_IsRunning, &running, &size) == 0 && running != 0;
}

// A queue on the context. First time (`report`): a failure says so and
// ends the process; afterwards it gives null.
AudioQueueRef newQueue(const AudioStreamBasicDescription& format, MicPlaybackContext* context, bool report) {
  AudioQueueRef queue = nullptr;
  OSStatus status = AudioQueueNewOutput(&format, micOutputCallback, context, nullptr, nullptr, 0, &queue);
  if ((status != 0 || !queue) && report) fail("AudioQueueNewOutput", status);
  return status == 0 ? queue : nullptr;
}

// Binds, primes and starts the queue. First time (`report`): every failure
// says so as the command's lines do and ends the process. Again after the
// server went away: a failure disposes of the queue and gives null, and the
// caller tries again.
AudioQueueRef startQueue(AudioQueueRef queue, const StreamLayout& layout, const std::optional<std::string>& deviceUID,
                         bool report) {
  if (!queue) return nullptr;
  OSStatus status = 0;
  auto giveUp = [&](const char* call, OSStatus s) -> AudioQueueRef {
    if (report) fail(call, s);
    AudioQueueDispose(queue, true);
    return nullptr;
  };
  if (deviceUID && !deviceUID->empty()) {
    status = setQueueDeviceUID(queue, *deviceUID);
    if (status != 0 && report)
      std::fprintf(stderr, "Warning: failed to bind output device UID %s, status=%d\n", deviceUID->c_str(),
                   static_cast<int>(status));
    // Back on a server that does not know the device yet: not back.
    if (status != 0 && !report) return giveUp("setQueueDeviceUID", status);
  }
  // 30 ms of silence ahead of the first real audio.
  for (int i = 0; i < kQueueBuffers; ++i) {
    AudioQueueBufferRef buffer = nullptr;
    status = AudioQueueAllocateBuffer(queue, static_cast<UInt32>(layout.bytesPerBuffer), &buffer);
    if (status != 0 || !buffer) return giveUp("AudioQueueAllocateBuffer", status);
    std::fill_n(static_cast<uint8_t*>(buffer->mAudioData), layout.bytesPerBuffer, 0);
    buffer->mAudioDataByteSize = static_cast<UInt32>(layout.bytesPerBuffer);
    AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
  }
  status = AudioQueueStart(queue, nullptr);
  if (status != 0) return giveUp("AudioQueueStart", status);
  return queue;
}

}  // namespace

void runPlayMic(const std::optional<std::string>& deviceUID, double sampleRate, uint32_t channels) {
  const std::optional<StreamLayout> layout = streamLayout(sampleRate, channels, 0.01);
  if (!layout) {
    std::fprintf(stderr, "%s\n", layoutRefusal("play-mic", sampleRate, channels).c_str());
    std::exit(1);
  }
  const AudioStreamBasicDescription format = pcm16Format(sampleRate, channels, *layout);

  // The queue is made before the ring: a format that the platform refuses
  // (an absurd rate or channel count) must not first cost a ring of that size.
  // No callback runs before the start, by which time the ring is in place.
  auto context = std::make_unique<MicPlaybackContext>(nullptr, layout->bytesPerBuffer, layout->bytesPerFrame);
  AudioQueueRef queue = newQueue(format, context.get(), true);
  auto ring = std::make_shared<ByteRingBuffer>(kRingBuffers * layout->bytesPerBuffer, layout->bytesPerFrame);
  context->ring = ring;
  queue = startQueue(queue, *layout, deviceUID, true);
  std::fprintf(stderr, "READY play-mic rate=%s ch=%u device=%s\n", truncatedRate(sampleRate).c_str(), channels,
               deviceUID ? deviceUID->c_str() : "default");
  std::fflush(stderr);

  // The reading loop also watches the queue: when its audio server goes
  // away, a new queue is started on the server that comes back in its place
  // (a socket-activated one starts on the first request), with a context of
  // its own over the same ring, so the writer never waits; when none comes
  // back in kServerReturnSeconds, the command says so and ends.
  std::vector<uint8_t> block(kReadBlock);
  int64_t lostAtNs = 0;
  for (;;) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, kPollMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      ssize_t n = read(STDIN_FILENO, block.data(), block.size());
      if (n > 0) {
        ring->write(block.data(), n);
        context->writerClock.noteWrite(steadyNs());
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // end of input, or an error treated like it
      }
    }
    if (queue && queueRunning(queue)) continue;
    if (queue) {
      AudioQueueStop(queue, true);
      AudioQueueDispose(queue, true);
      queue = nullptr;
      lostAtNs = steadyNs();
    }
    // The lost queue is disposed of: no callback uses its context any more.
    auto fresh = std::make_unique<MicPlaybackContext>(ring, layout->bytesPerBuffer, layout->bytesPerFrame);
    if (AudioQueueRef again = startQueue(newQueue(format, fresh.get(), false), *layout, deviceUID, false)) {
      queue = again;
      context = std::move(fresh);
      continue;
    }
    if (steadyNs() - lostAtNs > int64_t{kServerReturnSeconds} * 1000000000) {
      std::fprintf(stderr, "play-mic: the audio server went away and none came back within %d s\n",
                   kServerReturnSeconds);
      std::exit(1);
    }
  }
  // Immediately: what is still buffered is not played.
  if (queue) {
    AudioQueueStop(queue, true);
    AudioQueueDispose(queue, true);
  }
}
