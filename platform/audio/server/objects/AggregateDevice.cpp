#include "AggregateDevice.h"

#include "AudioStreamObject.h"
#include "state/ServerState.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace audioserver {

namespace {

std::shared_ptr<ProcessObject> callerProcess(ServerState& state) {
  const pid_t pid = currentClientPID();
  for (const auto& p : state.processes())
    if (p->pid() == pid) return p;
  return nullptr;
}

OSStatus createAggregate(ServerState& state, const std::string& argument, std::string& reply, ChangeList& changes) {
  if (OSStatus forced = forcedCaptureFailure("aggregate")) return forced;
  auto owner = callerProcess(state);
  const std::string uid = lineValue(argument, "uid");
  if (!owner || uid.empty() || state.findDeviceByUID(uid)) return kAudioHardwareIllegalOperationError;
  // Stacked aggregates and sub-devices are outside what this server models.
  if (lineValue(argument, "stacked") == "1") return kAudioHardwareUnsupportedOperationError;

  std::vector<std::shared_ptr<ProcessTap>> taps;
  std::stringstream list(lineValue(argument, "taps"));
  for (std::string item; std::getline(list, item, ',');) {
    const std::string tapUUID = item.substr(0, item.find(':'));
    auto tap = findTapByUUID(tapUUID);
    // A private tap serves only its owner.
    if (!tap || (tap->fields().isPrivate && tap->ownerProcess() != owner->objectID())) return kAudioHardwareBadObjectError;
    taps.push_back(std::move(tap));
  }

  // The clock: the named device, else the default output; its rate is the
  // aggregate's, and its cycles move the taps' audio.
  const std::string clockUID = lineValue(argument, "clock");
  std::shared_ptr<AudioDevice> clock = clockUID.empty() ? nullptr : state.findDeviceByUID(clockUID);
  if (!clock) clock = state.findDevice(state.defaultOutput);
  Float64 rate = clock ? clock->nominalSampleRate() : 48000.0;
  // A fed tap runs at its sound system's rate, whatever the clock device says.
  for (const auto& tap : taps)
    if (tap->feed() && tap->feed()->sampleRate() > 0) rate = tap->feed()->sampleRate();
  for (const auto& tap : taps) tap->clockDevice = clock ? clock->objectID() : kAudioObjectUnknown;

  auto device = std::make_shared<AggregateDevice>(state.newObjectID(), uid, lineValue(argument, "name"),
                                                  lineValue(argument, "private") == "1", owner->objectID(),
                                                  owner->pid(), rate, clock ? clock->uid() : "", std::move(taps));
  device->addInputStream(state);
  if (clock) clock->addRateFollower(device);
  state.addDevice(device, changes);
  reply = "id=" + std::to_string(device->objectID()) + "\n";
  return 0;
}

std::shared_ptr<AggregateDevice> ownedAggregate(ServerState& state, const std::string& argument) {
  const auto id = static_cast<AudioObjectID>(std::strtoul(argument.c_str(), nullptr, 10));
  auto device = std::dynamic_pointer_cast<AggregateDevice>(state.findDevice(id));
  auto owner = callerProcess(state);
  if (!device || !owner || device->ownerProcess() != owner->objectID()) return nullptr;
  return device;
}

}  // namespace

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

void AggregateDevice::addInputStream(ServerState& state) {
  addStream(std::make_shared<AudioStreamObject>(state.newObjectID(), *this, true, kChannels, 1));
}

std::vector<Float64> AggregateDevice::availableSampleRates() const {
  std::vector<Float64> rates = {44100, 48000, 88200, 96000};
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
  if (rate == rate_ || !(rate > 0)) return;
  rate_ = rate;
  announceRateChange(changes);
}

UInt32 AggregateDevice::bufferFrameSize() const {
  for (const auto& tap : taps_)
    if (tap->feed() && tap->feed()->cycleFrames() > 0)
      return std::min<UInt32>(tap->feed()->cycleFrames(), ProcessTap::kMaxCycleFrames / 2);
  return AudioDevice::bufferFrameSize();
}

OSStatus AggregateDevice::startIO() {
  for (const auto& tap : taps_) tap->addReader();
  return 0;
}

void AggregateDevice::stopIO() {
  for (const auto& tap : taps_) tap->removeReader();
}

// Called on the aggregate's IO thread.
void AggregateDevice::readInput(Float64, UInt32 frames, float* interleaved) {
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
      if (a.scope != kAudioObjectPropertyScopeInput) break;
      AudioStreamBasicDescription f = floatFormat(rate_, kChannels);
      const std::string& kind = forcedCaptureFormat();
      if (kind == "planar") {
        f.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
        f.mBytesPerPacket = f.mBytesPerFrame = 4;
      } else if (kind == "int16" || kind == "int24") {
        const UInt32 bytes = kind == "int16" ? 2 : 3;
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

std::string AggregateDevice::describe() const {
  std::string taps;
  for (const auto& tap : taps_) taps += (taps.empty() ? "" : ",") + std::to_string(tap->objectID());
  return "aggregate " + std::to_string(objectID()) + " uid=" + uid_ + " owner=" + std::to_string(ownerPID_) +
         " private=" + (isPrivate_ ? "1" : "0") + " rate=" + std::to_string(static_cast<long long>(rate_)) +
         " clock=" + (clockUID_.empty() ? "-" : clockUID_) + " taps=" + (taps.empty() ? "-" : taps) +
         " running=" + (running.load() ? "1" : "0") + " name=" + name_;
}

void installAggregateDevices(ServerState& state) {
  ServerState* s = &state;
  state.addControlVerb("aggregate.create", [s](const std::string& argument, std::string& reply, ChangeList& changes) {
    return createAggregate(*s, argument, reply, changes);
  });
  state.addControlVerb("aggregate.destroy", [s](const std::string& argument, std::string&, ChangeList& changes) {
    auto device = ownedAggregate(*s, argument);
    if (!device) return OSStatus{kAudioHardwareBadObjectError};
    s->removeDevice(device->objectID(), changes);
    return OSStatus{0};
  });
  // IO procs live in the client; the server only vouches for the device
  // (and lets tests force the failures of creating and starting one).
  state.addControlVerb("ioproc.create", [s](const std::string& argument, std::string&, ChangeList&) {
    if (OSStatus forced = forcedCaptureFailure("ioproc")) return forced;
    const auto id = static_cast<AudioObjectID>(std::strtoul(argument.c_str(), nullptr, 10));
    return s->findDevice(id) ? OSStatus{0} : OSStatus{kAudioHardwareBadDeviceError};
  });
  state.addControlVerb("ioproc.start", [s](const std::string& argument, std::string&, ChangeList&) {
    if (OSStatus forced = forcedCaptureFailure("start")) return forced;
    const auto id = static_cast<AudioObjectID>(std::strtoul(argument.c_str(), nullptr, 10));
    return s->findDevice(id) ? OSStatus{0} : OSStatus{kAudioHardwareBadDeviceError};
  });
}

}  // namespace audioserver
