/*
 * Records audio to a WAV file while keeping file work off the IO thread: push() only writes to a
 * ring, and a writer thread empties it into the file. active_ opens and shuts the way in, and
 * mutex_ serialises start() and stop().
 */
#include "OutputRecorder.h"

#include <chrono>
#include <vector>

namespace audioserver {

OutputRecorder::~OutputRecorder() { stop(); }

std::string OutputRecorder::start(const std::string& path, double sampleRate, unsigned channels) {
  // Called before locking, because stop() takes the same non-recursive mutex.
  stop();
  std::lock_guard<std::mutex> g(mutex_);
  if (channels == 0) return "the device has no output channels";
  // Two seconds of room: the writer drains every 20 ms.
  if (!ring_.create(channels, static_cast<uint32_t>(sampleRate * 2) + 1024, sampleRate)) return "cannot make the recording ring";
  if (!writer_.open(path, static_cast<uint32_t>(sampleRate + 0.5), static_cast<uint16_t>(channels)))
    return "cannot write " + path;
  channels_ = channels;
  stopRequested_ = false;
  thread_ = std::thread([this] {
    while (!stopRequested_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      drain();
    }
    // Picks up what arrived after the last timed drain.
    drain();
  });
  // Set last: the release pairs with the acquire in push(), which then sees the finished ring and
  // channels_.
  active_.store(true, std::memory_order_release);
  return {};
}

void OutputRecorder::stop() {
  std::lock_guard<std::mutex> g(mutex_);
  if (!thread_.joinable()) return;
  // Cleared before the join so that later pushes are turned away.
  active_.store(false, std::memory_order_release);
  stopRequested_ = true;
  thread_.join();
  writer_.close();
}

void OutputRecorder::drain() {
  std::vector<float> block(4096 * channels_);
  for (;;) {
    uint32_t got = ring_.read(block.data(), 4096);
    if (got == 0) break;
    writer_.append(block.data(), static_cast<size_t>(got) * channels_);
  }
}

// Called on the IO thread.
void OutputRecorder::push(const float* interleaved, unsigned frames, unsigned channels) {
  if (!active_.load(std::memory_order_acquire) || channels != channels_) return;
  ring_.write(interleaved, frames);
}

}  // namespace audioserver
