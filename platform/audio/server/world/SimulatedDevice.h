#pragma once
// Simulated hardware described by a world file: fixed identity, streams and
// rates, an input signal, an output sink, and property reads that fail on
// purpose. Its clock is the monotonic clock at the nominal rate (the
// AudioDevice default).
#include "InputSignal.h"
#include "OutputRecorder.h"
#include "objects/AudioDevice.h"

#include <memory>
#include <string>
#include <vector>

namespace audioserver {

class ServerState;

struct SimulatedDeviceConfig {
  std::string name;
  std::string uid;
  std::string manufacturer;
  UInt32 transportType = kAudioDeviceTransportTypeBuiltIn;
  std::vector<UInt32> inputStreams;   // channels per input stream
  std::vector<UInt32> outputStreams;  // channels per output stream
  Float64 sampleRate = 48000;
  std::vector<Float64> availableRates;  // empty: only sampleRate
  UInt32 bufferFrames = 512;
  std::vector<InjectedFailure> failures;
  SignalConfig signal;
  std::string recordPath;  // output sink: empty discards
};

class SimulatedDevice : public AudioDevice {
 public:
  // Makes the device with IDs from the state (called with its lock held).
  // Empty text on success, else the fault (a WAV signal that cannot be read).
  static std::shared_ptr<SimulatedDevice> make(ServerState& state, const SimulatedDeviceConfig& config, std::string& error);

  std::string uid() const override { return config_.uid; }
  std::string name() const override { return config_.name; }
  std::string manufacturer() const override { return config_.manufacturer; }
  UInt32 transportType() const override { return config_.transportType; }
  Float64 nominalSampleRate() const override { return config_.sampleRate; }
  std::vector<Float64> availableSampleRates() const override;
  OSStatus changeNominalSampleRate(Float64 rate) override;
  UInt32 bufferFrameSize() const override { return config_.bufferFrames; }

  void readInput(Float64 sampleTime, UInt32 frames, float* interleaved) override;
  void writeMix(Float64 sampleTime, UInt32 frames, const float* interleaved) override;

  // audio-ctl: record what the device plays (empty path stops; then the
  // fault that ended the recording early, if any), inject audio.
  std::string record(const std::string& path);
  void inject(WavData audio) { signal_.inject(std::move(audio)); }
  size_t heldInjections() const { return signal_.heldInjections(); }
  // Injected audio that has played out is freed when the IO stops, at the
  // next injection or at the end.
  void stopIO() override { signal_.reclaim(); }
  void finish() override {
    (void)recorder_.stop();
    signal_.reclaim();
  }

 private:
  SimulatedDevice(AudioObjectID id, SimulatedDeviceConfig config);
  SimulatedDeviceConfig config_;
  InputSignal signal_;
  OutputRecorder recorder_;
};

}  // namespace audioserver
