#pragma once
// "play-mic": raw 16-bit PCM from standard input into an output device, with
// at most 250 ms buffered in the engine; stops at once when the input ends.
#include "MicCatchUp.h"
#include "ByteRingBuffer.h"

#include <AudioToolbox/AudioQueue.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the output callback reads from; complete before the queue starts and
// immutable while it runs.
class MicPlaybackContext {
 public:
  MicPlaybackContext(std::shared_ptr<ByteRingBuffer> ringBuffer, int64_t bufferBytes, int64_t frameSize = 1)
      : ring(std::move(ringBuffer)),
        bytesPerBuffer(bufferBytes),
        frameBytes(std::max<int64_t>(frameSize, 1)),
        catchUp(bufferBytes, frameSize),
        extraFrames(static_cast<size_t>(MicCatchUp::maxSqueezeFrames(bufferBytes / frameBytes) * frameBytes)) {}
  std::shared_ptr<ByteRingBuffer> ring;
  int64_t bytesPerBuffer;
  int64_t frameBytes;
  MicCatchUp catchUp;                // the queue's callback thread only
  std::vector<uint8_t> extraFrames;  // the frames a squeezed buffer takes beyond its own
  MicWriterClock writerClock;        // the reading loop's writes, for the callback
};

// Squeezes `frames` + 1 frames of interleaved 16-bit audio into `frames`:
// the first `frames` in `audio`, the last in `extra`; the result in `audio`.
// Linear interpolation, so the first and last frames stay as they are and the
// stream runs on without a step.
void squeezeFrame(int16_t* audio, const int16_t* extra, int64_t frames, uint32_t channels);
// The same for `extraFrames` frames beyond `frames`, all in `extra`.
void squeezeFrames(int16_t* audio, const int16_t* extra, int64_t frames, int64_t extraFrames, uint32_t channels);

// True when no sample reaches kSilenceLevel (about -66 dBFS): a buffer the
// catch-up rule may skip without a listener hearing a cut.
inline constexpr int16_t kSilenceLevel = 16;
bool isSilent(const int16_t* samples, int64_t count);

// Binds a queue to the device with this UID; the status of the binding.
OSStatus setQueueDeviceUID(AudioQueueRef queue, const std::string& uid);

void runPlayMic(const std::optional<std::string>& deviceUID, double sampleRate, uint32_t channels);
