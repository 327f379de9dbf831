#pragma once
// What a simulated input device "hears": silence, a sine, a WAV file (looped)
// or the numbered test pattern, plus audio injected at run time (audio-ctl
// inject), which plays once in place of the signal.
//
// The numbered pattern carries, in frame n (device sample time) and channel
// c, the 16-bit value ((n + c) mod 65536) - 32768 as a float (value / 32768),
// which survives conversion to 16-bit exactly; a reader can tell from any
// sample where it stands and see a lost, doubled or reordered frame.
//
// render() runs on the IO thread: no allocation, no locks, no I/O. Injection
// runs on a connection thread and hands the audio over through an atomic; the
// IO thread marks what it has finished with, and the connection side frees it.
#include "WavFile.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace audioserver {

struct SignalConfig {
  enum class Kind { Silence, Sine, Wav, Pattern };
  Kind kind = Kind::Silence;
  double frequency = 440;
  double amplitude = 0.5;
  std::string path;  // Wav
};

class InputSignal {
 public:
  // Loads a WAV signal; empty text on success, else the fault.
  std::string configure(const SignalConfig& config, unsigned channels);
  void render(double sampleTime, double sampleRate, unsigned frames, unsigned channels, float* out);
  // Plays this audio once, from the next cycle on (channels mapped, no
  // resampling), in place of any injection still playing or waiting.
  void inject(WavData audio);
  // Frees injected audio that has played out or was replaced. Connection
  // thread (like inject); safe while the IO thread renders.
  void reclaim();
  // Injections still held (playing, waiting or not yet reclaimed).
  size_t heldInjections() const { return injections_.size(); }

 private:
  struct Injected {
    WavData audio;
    size_t position = 0;             // frames played so far; IO thread only
    std::atomic<bool> done{false};   // set once the IO thread lets go of it
  };
  SignalConfig config_;
  WavData wav_;
  // Owned here, on the connection side; freed by reclaim() once done. The IO
  // thread never frees.
  std::vector<std::unique_ptr<Injected>> injections_;
  std::atomic<Injected*> pending_{nullptr};
  Injected* current_ = nullptr;  // IO thread only
};

}  // namespace audioserver
