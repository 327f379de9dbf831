#include "SimulatedDevice.h"

#include "state/ServerState.h"

#include <algorithm>

namespace audioserver {

SimulatedDevice::SimulatedDevice(AudioObjectID id, SimulatedDeviceConfig config)
    : AudioDevice(id), config_(std::move(config)) {}

std::shared_ptr<SimulatedDevice> SimulatedDevice::make(ServerState& state, const SimulatedDeviceConfig& config,
                                                       std::string& error) {
  std::shared_ptr<SimulatedDevice> d(new SimulatedDevice(state.newObjectID(), config));
  for (const auto& f : config.failures) d->addInjectedFailure(f);
  UInt32 channel = 1;
  for (UInt32 ch : config.inputStreams) {
    d->addStream(std::make_shared<AudioStreamObject>(state.newObjectID(), *d, true, ch, channel));
    channel += ch;
  }
  channel = 1;
  for (UInt32 ch : config.outputStreams) {
    d->addStream(std::make_shared<AudioStreamObject>(state.newObjectID(), *d, false, ch, channel));
    channel += ch;
  }
  error = d->signal_.configure(config.signal, d->channelCount(true));
  if (error.empty() && !config.recordPath.empty()) error = d->record(config.recordPath);
  return error.empty() ? d : nullptr;
}

std::vector<Float64> SimulatedDevice::availableSampleRates() const {
  return config_.availableRates.empty() ? std::vector<Float64>{config_.sampleRate} : config_.availableRates;
}

OSStatus SimulatedDevice::changeNominalSampleRate(Float64 rate) {
  auto rates = availableSampleRates();
  if (std::find(rates.begin(), rates.end(), rate) == rates.end()) return kAudioDeviceUnsupportedFormatError;
  config_.sampleRate = rate;
  // A running recording keeps its file's rate; a new one is started at the new rate.
  if (recorder_.recording() && !config_.recordPath.empty()) record(config_.recordPath);
  return 0;
}

std::string SimulatedDevice::record(const std::string& path) {
  // A fault of the recording that ends here was logged when it happened; a
  // plain stop reports it too.
  std::string fault = recorder_.stop();
  config_.recordPath = path;
  if (path.empty()) return fault;
  return recorder_.start(path, config_.sampleRate, channelCount(false));
}

// Called on the IO thread.
void SimulatedDevice::readInput(Float64 sampleTime, UInt32 frames, float* interleaved) {
  signal_.render(sampleTime, config_.sampleRate, frames, channelCount(true), interleaved);
}

// Called on the IO thread.
void SimulatedDevice::writeMix(Float64, UInt32 frames, const float* interleaved) {
  recorder_.push(interleaved, frames, channelCount(false));
}

}  // namespace audioserver
