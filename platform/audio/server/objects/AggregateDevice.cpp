/*
 * Presents a set of process taps as one stereo input device. Starting its IO registers a reader on
 * each tap, and from then on each cycle clears the buffer and lets the taps write into it in turn;
 * stopping takes the readers away again. Rate changes come in two ways: a request is checked
 * against the list of available rates, while a change of the clock is followed without that check
 * and announced here. Properties particular to aggregates are answered first and the rest is left
 * to AudioDevice.
 */
#include "AggregateDevice.h"

#include "AudioStreamObject.h"

#include <algorithm>
#include <cstring>

namespace audioserver {

namespace {

// Test control ("capture-config format=..."), guarded by ServerState::mutex.
std::string gFormat = "float";

}  // namespace

// Hands out a reference to the shared string, so the lock must be held for as long as the result
// is used, not just for the call.
const std::string& forcedCaptureFormat() { return gFormat; }
// Takes any text: a name that getProperty does not compare against, "float" included, leaves the
// float format as it is.
void setForcedCaptureFormat(const std::string& format) { gFormat = format; }

AggregateDevice::AggregateDevice(AudioObjectID id, std::string uid, std::string name, bool isPrivate,
                                 AudioObjectID ownerProcess, pid_t ownerPID, Float64 rate, std::string clockUID,
                                 std::vector<std::shared_ptr<ProcessTap>> taps)
    : AudioDevice(id, kAudioAggregateDeviceClassID),
      uid_(std::move(uid)),
      name_(std::move(name)),
      isPrivate_(isPrivate),
      ownerProcess_(ownerProcess),
      ownerPID_(ownerPID),
      rate_(rate),
      clockUID_(std::move(clockUID)),
      taps_(std::move(taps)) {}

void AggregateDevice::addInputStream(AudioObjectID streamID) {
  addStream(std::make_shared<AudioStreamObject>(streamID, *this, true, kChannels, 1));
}

std::vector<Float64> AggregateDevice::availableSampleRates() const {
  std::vector<Float64> rates = {44100, 48000, 88200, 96000};
  // The current rate is always on offer, so asking for it again cannot fail. At 16000 the list is
  // 16000, 44100, 48000, 88200, 96000; after a change to 48000, 16000 is no longer in it.
  if (std::find(rates.begin(), rates.end(), rate_) == rates.end()) rates.insert(rates.begin(), rate_);
  return rates;
}

OSStatus AggregateDevice::changeNominalSampleRate(Float64 rate) {
  const auto rates = availableSampleRates();
  if (std::find(rates.begin(), rates.end(), rate) == rates.end()) return kAudioDeviceUnsupportedFormatError;
  rate_ = rate;
  return 0;
}

void AggregateDevice::clockRateChanged(Float64 rate, ChangeList& changes) {
  // Written as !(rate > 0) so that NaN is turned away together with zero and negative rates.
  if (rate == rate_ || !(rate > 0)) return;
  rate_ = rate;
  announceRateChange(changes);
}

UInt32 AggregateDevice::bufferFrameSize() const {
  // The first tap in list order whose feed has a known cycle size decides, capped at half of what
  // a tap can hold in one cycle. Without such a tap the general device default applies.
  for (const auto& tap : taps_)
    if (tap->feed() && tap->feed()->cycleFrames() > 0)
      return std::min<UInt32>(tap->feed()->cycleFrames(), ProcessTap::kMaxCycleFrames / 2);
  return AudioDevice::bufferFrameSize();
}

OSStatus AggregateDevice::startIO() {
  // Each start adds one reader per tap and stopIO removes one, so the two calls have to stay
  // paired.
  for (const auto& tap : taps_) tap->addReader();
  return 0;
}

void AggregateDevice::stopIO() {
  for (const auto& tap : taps_) tap->removeReader();
}

// Called on the aggregate's IO thread.
void AggregateDevice::readInput(Float64, UInt32 frames, float* interleaved) {
  // The taps share this buffer, so it has to start as silence; with no taps the cycle stays
  // silent. 512 frames clear 512 * 2 floats, 4096 bytes.
  std::memset(interleaved, 0, sizeof(float) * frames * kChannels);
  for (const auto& tap : taps_) tap->readStereo(interleaved, frames);
}

bool AggregateDevice::hasProperty(const Address& a) const {
  switch (a.selector) {
    case kAudioAggregateDevicePropertyTapList:
    case kAudioAggregateDevicePropertyClockDevice:
      return true;
    default:
      return AudioDevice::hasProperty(a);
  }
}

OSStatus AggregateDevice::getProperty(const Address& a, const PropertyValue& q, PropertyValue& out) const {
  switch (a.selector) {
    case kAudioAggregateDevicePropertyTapList: {
      std::vector<AudioObjectID> ids;
      for (const auto& tap : taps_) ids.push_back(tap->objectID());
      out = PropertyValue::bytes(ids.data(), ids.size() * sizeof(AudioObjectID));
      return 0;
    }
    case kAudioAggregateDevicePropertyClockDevice: out = PropertyValue::text(clockUID_); return 0;
    case kAudioDevicePropertyStreamFormat: {
      // Only the input scope shows the forced format; for other scopes AudioDevice answers from
      // the streams.
      if (a.scope != kAudioObjectPropertyScopeInput) break;
      AudioStreamBasicDescription f = floatFormat(rate_, kChannels);
      const std::string& kind = forcedCaptureFormat();
      if (kind == "planar") {
        f.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
        // In a non-interleaved format the sizes describe one channel's buffer, so a frame is 4
        // bytes rather than 8.
        f.mBytesPerPacket = f.mBytesPerFrame = 4;
      } else if (kind == "int16" || kind == "int24") {
        const UInt32 bytes = kind == "int16" ? 2 : 3;
        // Assigned, not or-ed in as for planar, because the float flag must go. For int24 the
        // result is 24 bits per channel and 3 * 2 = 6 bytes per frame; for int16 it is 16 bits and
        // 4 bytes.
        f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
        f.mBitsPerChannel = 8 * bytes;
        f.mBytesPerPacket = f.mBytesPerFrame = bytes * kChannels;
      }
      out = PropertyValue::of(f);
      return 0;
    }
    default:
      break;
  }
  return AudioDevice::getProperty(a, q, out);
}

// The rate is cut to a whole number here, and an empty clock or tap list shows as "-", so each
// field keeps a value.
std::string AggregateDevice::describe() const {
  std::string taps;
  for (const auto& tap : taps_) taps += (taps.empty() ? "" : ",") + std::to_string(tap->objectID());
  return "aggregate " + std::to_string(objectID()) + " uid=" + uid_ + " owner=" + std::to_string(ownerPID_) +
         " private=" + (isPrivate_ ? "1" : "0") + " rate=" + std::to_string(static_cast<long long>(rate_)) +
         " clock=" + (clockUID_.empty() ? "-" : clockUID_) + " taps=" + (taps.empty() ? "-" : taps) +
         " running=" + (running.load() ? "1" : "0") + " name=" + name_;
}

}  // namespace audioserver
