#pragma once
// "play-mic": raw 16-bit PCM from standard input into an output device, with
// at most 250 ms buffered in the engine; stops at once when the input ends.
#include "MicCatchUp.h"
#include "ByteRingBuffer.h"

#include <AudioToolbox/AudioQueue.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// What the output callback reads from; complete before the queue starts and
// immutable while it runs.
class MicPlaybackContext {
 public:
  MicPlaybackContext(std::shared_ptr<ByteRingBuffer> ringBuffer, int64_t bufferBytes, int64_t frameBytes = 1)
      : ring(std::move(ringBuffer)), bytesPerBuffer(bufferBytes), catchUp(bufferBytes, frameBytes) {}
  std::shared_ptr<ByteRingBuffer> ring;
  int64_t bytesPerBuffer;
  MicCatchUp catchUp;  // the queue's callback thread only
};

// Binds a queue to the device with this UID; the status of the binding.
OSStatus setQueueDeviceUID(AudioQueueRef queue, const std::string& uid);

void runPlayMic(const std::optional<std::string>& deviceUID, double sampleRate, uint32_t channels);
