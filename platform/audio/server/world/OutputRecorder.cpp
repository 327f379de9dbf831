/*
 * Records a device's output without making the IO thread wait for the disk: push writes into a
 * ring, and a writer thread empties it into the file. start and stop take mutex_, while push
 * relies on the active_ flag alone.
 */
#include "OutputRecorder.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace audioserver {

OutputRecorder::~OutputRecorder() { stop(); }

std::string OutputRecorder::start(const std::string& path, double sampleRate, unsigned channels) {
  // Called before the lock, because stop takes the same mutex. It ends a recording still under
  // way.
  stop();
  std::lock_guard<std::mutex> g(mutex_);
  if (channels == 0) return "the device has no output channels";
  // Two seconds of room: the writer drains every 20 ms.
  if (!ring_.create(channels, static_cast<uint32_t>(sampleRate * 2) + 1024, sampleRate)) return "cannot make the recording ring";
  // Adding 0.5 rounds to the nearest whole rate: 44099.7 becomes 44100.
  if (!writer_.open(path, static_cast<uint32_t>(sampleRate + 0.5), static_cast<uint16_t>(channels)))
    return "cannot write " + path + ": " + writer_.error();
  path_ = path;
  reported_ = false;
  channels_ = channels;
  stopRequested_ = false;
  thread_ = std::thread([this] {
    while (!stopRequested_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      drain();
    }
    // Picks up what arrived after the last pass of the loop.
    drain();
  });
  // Set last: a push that sees it true also sees the ring and channels_ set up.
  active_.store(true, std::memory_order_release);
  return {};
}

std::string OutputRecorder::stop() {
  std::lock_guard<std::mutex> g(mutex_);
  if (!thread_.joinable()) return {};
  // The order matters: turn push away, let the thread do its last drain and join it, and only then
  // close the file it was writing.
  active_.store(false, std::memory_order_release);
  stopRequested_ = true;
  thread_.join();
  writer_.close();
  if (writer_.error().empty()) return {};
  return "recording " + path_ + " failed after " + std::to_string(writer_.dataBytes()) +
         " bytes of audio: " + writer_.error();
}

// Writer thread.
void OutputRecorder::drain() {
  std::vector<float> block(4096 * channels_);
  for (;;) {
    uint32_t got = ring_.read(block.data(), 4096);
    if (got == 0) break;
    if (!writer_.append(block.data(), static_cast<size_t>(got) * channels_)) {
      // The file stays as it is (its header matches its data); the rest of
      // the recording is dropped, and stop() reports the fault.
      ring_.discardAll();
      if (!reported_) {
        reported_ = true;
        std::fprintf(stderr, "audio-server: recording %s: write failed after %u bytes of audio: %s\n", path_.c_str(),
                     writer_.dataBytes(), writer_.error().c_str());
      }
      break;
    }
  }
}

// Called on the IO thread.
void OutputRecorder::push(const float* interleaved, unsigned frames, unsigned channels) {
  // A block with another channel count is dropped, as it would shift the interleaving of all that
  // follows.
  if (!active_.load(std::memory_order_acquire) || channels != channels_) return;
  ring_.write(interleaved, frames);
}

}  // namespace audioserver
