#include "DeviceCapture.h"

#include "MicFeed.h"
#include "StandardStreams.h"
#include "StreamLayout.h"

#include <AudioToolbox/AudioQueue.h>
#include <dispatch/dispatch.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kQueueBuffers = 4;  // 4 x 20 ms

// Called on the queue's thread once per filled buffer. Blocks while the pipe
// is full: the queue then runs out of buffers and drops what it cannot deliver.
void captureInputCallback(void*, AudioQueueRef queue, AudioQueueBufferRef buffer, const AudioTimeStamp*, UInt32,
                          const AudioStreamPacketDescription*) {
  if (buffer->mAudioDataByteSize > 0) writeAllStdout(buffer->mAudioData, buffer->mAudioDataByteSize);
  AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
}

[[noreturn]] void fail(const char* call, OSStatus status) {
  std::fprintf(stderr, "%s failed: %d\n", call, static_cast<int>(status));
  std::exit(1);
}

}  // namespace

void runCaptureDevice(const std::optional<std::string>& deviceUID, double sampleRate, uint32_t channels) {
  const std::optional<StreamLayout> layout = streamLayout(sampleRate, channels, 0.02);
  if (!layout) {
    std::fprintf(stderr, "%s\n", layoutRefusal("capture-device", sampleRate, channels).c_str());
    std::exit(1);
  }
  const AudioStreamBasicDescription format = pcm16Format(sampleRate, channels, *layout);

  AudioQueueRef queue = nullptr;
  OSStatus status = AudioQueueNewInput(&format, captureInputCallback, nullptr, nullptr, nullptr, 0, &queue);
  if (status != 0 || !queue) fail("AudioQueueNewInput", status);

  if (deviceUID && !deviceUID->empty()) {
    status = setQueueDeviceUID(queue, *deviceUID);
    // A device that cannot be bound (unplugged since the caller listed it)
    // is only warned about: the recording goes on from the default input.
    if (status != 0)
      std::fprintf(stderr, "Warning: failed to bind input device UID %s, status=%d\n", deviceUID->c_str(),
                   static_cast<int>(status));
  }

  for (int i = 0; i < kQueueBuffers; ++i) {
    AudioQueueBufferRef buffer = nullptr;
    status = AudioQueueAllocateBuffer(queue, static_cast<UInt32>(layout->bytesPerBuffer), &buffer);
    if (status != 0 || !buffer) fail("AudioQueueAllocateBuffer", status);
    AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
  }

  status = AudioQueueStart(queue, nullptr);
  if (status != 0) fail("AudioQueueStart", status);
  std::fprintf(stderr, "READY capture-device rate=%s ch=%u device=%s\n", truncatedRate(sampleRate).c_str(), channels,
               deviceUID ? deviceUID->c_str() : "default");
  std::fflush(stderr);
  dispatch_main();
}
