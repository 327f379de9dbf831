/*
 * Fills an input device's buffer frame by frame, from an injected clip while one lasts and from
 * the configured signal otherwise. inject() passes a clip to render() through pending_, and the
 * done flag passes it back for reclaim() to free. render() reads the configuration without a lock,
 * so configure() must come before rendering starts.
 */
#include "InputSignal.h"

#include "../../wire/SampleConversion.h"

#include <cmath>
#include <cstring>

namespace audioserver {

std::string InputSignal::configure(const SignalConfig& config, unsigned) {
  config_ = config;
  if (config.kind == SignalConfig::Kind::Wav) return readWav(config.path, wav_);
  return {};
}

void InputSignal::inject(WavData audio) {
  auto fresh = std::make_unique<Injected>();
  fresh->audio = std::move(audio);
  // Owned by the list before the pointer is published, so the IO thread never sees a clip without
  // an owner.
  injections_.push_back(std::move(fresh));
  // One that was waiting never reached the IO thread: it can go at once.
  if (Injected* replaced = pending_.exchange(injections_.back().get(), std::memory_order_acq_rel))
    replaced->done.store(true, std::memory_order_release);
  reclaim();
}

void InputSignal::reclaim() {
  std::erase_if(injections_, [](const auto& i) { return i->done.load(std::memory_order_acquire); });
}

static float sampleFrom(const WavData& w, size_t frame, unsigned channel) {
  // Channels wrap: mono feeds every output channel, and a stereo file gives a third channel its
  // first. Callers ensure that w.channels is not zero.
  return w.samples[frame * w.channels + (channel % w.channels)];
}

// Called on the IO thread.
void InputSignal::render(double sampleTime, double sampleRate, unsigned frames, unsigned channels, float* out) {
  if (Injected* p = pending_.exchange(nullptr, std::memory_order_acq_rel)) {
    if (current_) current_->done.store(true, std::memory_order_release);
    current_ = p;
  }
  const uint64_t t0 = static_cast<uint64_t>(sampleTime);
  for (unsigned i = 0; i < frames; ++i) {
    float* frame = out + static_cast<size_t>(i) * channels;
    if (current_) {
      const WavData& w = current_->audio;
      size_t total = w.channels ? w.samples.size() / w.channels : 0;
      if (current_->position < total) {
        for (unsigned c = 0; c < channels; ++c) frame[c] = sampleFrom(w, current_->position, c);
        ++current_->position;
        continue;
      }
      // The clip may be freed as soon as done is set, so it is not touched again. This same frame
      // falls through to the signal, leaving no gap.
      current_->done.store(true, std::memory_order_release);
      current_ = nullptr;
    }
    // Counts device time, so after a clip the signal resumes where it would have been.
    const uint64_t n = t0 + i;
    switch (config_.kind) {
      case SignalConfig::Kind::Silence:
        std::memset(frame, 0, sizeof(float) * channels);
        break;
      case SignalConfig::Kind::Sine: {
        // Only the fraction of a cycle is kept: at 48000 Hz, frame 120 of a 440 Hz sine is 1.1
        // cycles, so phase 0.1.
        double phase = std::fmod(static_cast<double>(n) * config_.frequency / sampleRate, 1.0);
        float v = static_cast<float>(config_.amplitude * std::sin(2 * M_PI * phase));
        for (unsigned c = 0; c < channels; ++c) frame[c] = v;
        break;
      }
      case SignalConfig::Kind::Wav: {
        size_t total = wav_.channels ? wav_.samples.size() / wav_.channels : 0;
        for (unsigned c = 0; c < channels; ++c) frame[c] = total ? sampleFrom(wav_, n % total, c) : 0.f;
        break;
      }
      case SignalConfig::Kind::Pattern:
        for (unsigned c = 0; c < channels; ++c)
          frame[c] = audiowire::s16ToFloat(static_cast<int16_t>(static_cast<int>((n + c) & 0xFFFF) - 32768));
        break;
    }
  }
}

}  // namespace audioserver
