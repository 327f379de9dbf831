#pragma once
// Records what a simulated output device plays into a 16-bit WAV file. The IO
// thread only copies each cycle's mix into a local ring (no allocation, no
// I/O); a writer thread drains the ring every 20 ms and appends to the file,
// keeping its header valid, so a test can read the file while it grows.
#include "../../wire/SharedRing.h"
#include "WavFile.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace audioserver {

class OutputRecorder {
 public:
  ~OutputRecorder();
  // Starts a new recording (replacing the file); empty text or the fault.
  std::string start(const std::string& path, double sampleRate, unsigned channels);
  // Drains what is left and closes the file. Empty text, or the write fault
  // that ended the recording early (also logged on standard error when it
  // happened); the file then holds the audio written before it, its header
  // matching.
  std::string stop();
  bool recording() const { return active_.load(std::memory_order_acquire); }
  // Called on the IO thread.
  void push(const float* interleaved, unsigned frames, unsigned channels);

 private:
  void drain();
  std::mutex mutex_;  // start/stop against each other, never on the IO thread
  audiowire::SharedRing ring_;
  WavWriter writer_;
  std::thread thread_;
  std::atomic<bool> active_{false};
  std::atomic<bool> stopRequested_{false};
  unsigned channels_ = 0;
  std::string path_;
  bool reported_ = false;  // writer thread only
};

}  // namespace audioserver
