/*
 * Answers text control requests that create, destroy and list process taps and the aggregate
 * devices that carry them. installSystemCapture registers the verbs on ServerState; the create and
 * destroy handlers identify the caller by the current client's pid and return an OSStatus, and a
 * creation also replies with an "id=" line. A tap must exist before an aggregate can name it,
 * because createAggregate resolves tap UUIDs through the shared table gTaps. Destroying is
 * reserved for the owning process, and releaseCaptureObjects drops whatever a process still owns.
 */
#include "CaptureRequests.h"

#include "../../wire/KeyValueLines.h"
#include "ServerState.h"
#include "objects/AggregateDevice.h"

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace audioserver {

using audiowire::lineValue;

namespace {

// Every tap by object ID, for lookups by UUID and owner. Guarded by
// ServerState::mutex.
std::map<AudioObjectID, std::shared_ptr<ProcessTap>> gTaps;

// Chooses the path createTap takes: when set, a new tap gets a feed from it and is not routed;
// when empty, the tap needs room in the router.
TapFeedFactory gFeedFactory;

// Test control ("capture-config fail=..."), guarded by ServerState::mutex.
std::map<std::string, OSStatus> gFailures;

// Empty items are dropped, so "12,,40" gives {12, 40} and empty text gives an empty list. An item
// that does not start with a number becomes 0, as strtoul returns.
std::vector<AudioObjectID> parseIDs(const std::string& text) {
  std::vector<AudioObjectID> ids;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) ids.push_back(static_cast<AudioObjectID>(std::strtoul(item.c_str(), nullptr, 10)));
  }
  return ids;
}

// A linear scan finds at most one match, because createTap refuses an empty UUID and one already
// in the table.
std::shared_ptr<ProcessTap> findTapByUUID(const std::string& uuid) {
  for (const auto& [id, tap] : gTaps)
    if (tap->fields().uuid == uuid) return tap;
  return nullptr;
}

// Status forced for a capture operation by "capture-config fail=<op>:<status>"; 0 when none.
OSStatus forcedCaptureFailure(const std::string& operation) {
  // Looked up with find, not operator[], so that asking about an operation adds no entry. A stored
  // status of 0 reads the same as no entry.
  auto it = gFailures.find(operation);
  return it == gFailures.end() ? 0 : it->second;
}

// Ownership rests on the pid of the current client, not on anything in the request text. Null when
// no process object has that pid; the callers here answer that with a refusal.
std::shared_ptr<ProcessObject> callerProcess(ServerState& state) {
  const pid_t pid = currentClientPID();
  for (const auto& p : state.processes())
    if (p->pid() == pid) return p;
  return nullptr;
}

OSStatus createTap(ServerState& state, const std::string& argument, std::string& reply) {
  if (OSStatus forced = forcedCaptureFailure("tap")) return forced;
  auto owner = callerProcess(state);
  if (!owner) return kAudioHardwareIllegalOperationError;
  TapDescriptionFields fields;
  fields.uuid = lineValue(argument, "uuid");
  fields.name = lineValue(argument, "name");
  fields.processes = parseIDs(lineValue(argument, "processes"));
  fields.exclusive = lineValue(argument, "exclusive") == "1";
  fields.mono = lineValue(argument, "mono") == "1";
  fields.isPrivate = lineValue(argument, "private") == "1";
  // Text without a number turns into 0, which passes the 0 to 2 check below.
  fields.muteBehavior = std::strtol(lineValue(argument, "mute").c_str(), nullptr, 10);
  if (fields.uuid.empty() || fields.muteBehavior < 0 || fields.muteBehavior > 2 || findTapByUUID(fields.uuid)) {
    return kAudioHardwareIllegalOperationError;
  }
  if (gFeedFactory) {
    auto tap = std::make_shared<ProcessTap>(state.newObjectID(), std::move(fields), owner->objectID(), owner->pid());
    // The feed is made before the tap is registered, so a null feed returns with neither state nor
    // gTaps holding the tap.
    auto feed = gFeedFactory(state, *tap);
    if (!feed) return kAudioHardwareUnspecifiedError;
    tap->setFeed(std::move(feed));
    state.addObject(tap);
    gTaps[tap->objectID()] = tap;
    reply = "id=" + std::to_string(tap->objectID()) + "\n";
    return 0;
  }
  // The tap is made outside the router lock; only its slot's store is inside.
  if (!routerHasRoom()) return kAudioHardwareUnspecifiedError;
  // The fields are moved into the tap here, so read them through the tap from now on.
  auto tap = std::make_shared<ProcessTap>(state.newObjectID(), std::move(fields), owner->objectID(), owner->pid());
  state.addObject(tap);
  gTaps[tap->objectID()] = tap;
  routeTap(*tap);
  reply = "id=" + std::to_string(tap->objectID()) + "\n";
  return 0;
}

// Undoes both kinds of creation. The erase has to stay last: destroyTap passes a reference to the
// map's own entry, which is gone once erased.
void removeTap(ServerState& state, const std::shared_ptr<ProcessTap>& tap) {
  if (tap->feed()) tap->feed()->close();
  unrouteTap(*tap);
  state.removeObject(tap->objectID());
  gTaps.erase(tap->objectID());
}

OSStatus destroyTap(ServerState& state, const std::string& argument) {
  const auto id = static_cast<AudioObjectID>(std::strtoul(argument.c_str(), nullptr, 10));
  auto it = gTaps.find(id);
  auto owner = callerProcess(state);
  // The end test must come first, since the last condition dereferences the iterator. An unknown
  // ID and another process's tap get the same error.
  if (it == gTaps.end() || !owner || it->second->ownerProcess() != owner->objectID()) return kAudioHardwareBadObjectError;
  removeTap(state, it->second);
  return 0;
}

// Covers all owners, private taps included: first the taps in ascending ID order, then those
// devices that are aggregates.
std::string listCaptureObjects(ServerState& state) {
  std::ostringstream text;
  for (const auto& [id, tap] : gTaps) text << tap->describe() << "\n";
  for (const auto& device : state.devices())
    if (auto* aggregate = dynamic_cast<AggregateDevice*>(device.get())) text << aggregate->describe() << "\n";
  return text.str();
}

// "format=<float|planar|int16|int24>", "fail=<op>:<status>" (op: tap,
// aggregate, ioproc, start), "fail=" to clear the failures.
OSStatus configure(const std::string& argument, std::string& reply) {
  // Without "=" the whole argument becomes the key and the value is empty, so a bare "fail" clears
  // the failures just as "fail=" does.
  const auto eq = argument.find('=');
  const std::string key = argument.substr(0, eq), value = eq == std::string::npos ? "" : argument.substr(eq + 1);
  if (key == "format" && (value == "float" || value == "planar" || value == "int16" || value == "int24")) {
    setForcedCaptureFormat(value);
    return 0;
  }
  if (key == "fail") {
    if (value.empty()) {
      gFailures.clear();
      return 0;
    }
    const auto colon = value.find(':');
    if (colon != std::string::npos) {
      // For "fail=tap:-50" the colon is at 3, so "tap" maps to -50 and the next tap.create returns
      // that. Repeating an operation replaces its status; other operations keep theirs.
      gFailures[value.substr(0, colon)] = static_cast<OSStatus>(std::strtol(value.c_str() + colon + 1, nullptr, 10));
      return 0;
    }
  }
  // Also reached by a known key with a bad value, such as an unlisted format or a failure without
  // a colon.
  reply = "usage: capture-config format=float|planar|int16|int24 | fail=OP:STATUS | fail=";
  return kAudioHardwareIllegalOperationError;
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
    // Keeps what precedes a colon: "A:x" gives "A", and without a colon the whole item is the
    // UUID. Unlike in parseIDs, an empty item between commas fails the request, as no tap has an
    // empty UUID.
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
  // A clock UID that matches no device also falls back to the default output instead of failing.
  if (!clock) clock = state.findDevice(state.defaultOutput);
  // With neither clock nor fed tap the rate is 48000. Among several fed taps the last with a
  // positive rate wins: feeds at 44100 and then 96000 give 96000.
  Float64 rate = clock ? clock->nominalSampleRate() : 48000.0;
  // A fed tap runs at its sound system's rate, whatever the clock device says.
  for (const auto& tap : taps)
    if (tap->feed() && tap->feed()->sampleRate() > 0) rate = tap->feed()->sampleRate();
  // Must run before the list is moved into the device below. A tap named by a second aggregate
  // takes that one's clock.
  for (const auto& tap : taps) tap->clockDevice = clock ? clock->objectID() : kAudioObjectUnknown;

  auto device = std::make_shared<AggregateDevice>(state.newObjectID(), uid, lineValue(argument, "name"),
                                                  lineValue(argument, "private") == "1", owner->objectID(),
                                                  owner->pid(), rate, clock ? clock->uid() : "", std::move(taps));
  // The stream is added before addDevice, so the device already has its input when it is
  // announced.
  device->addInputStream(state.newObjectID());
  if (clock) clock->addRateFollower(device);
  state.addDevice(device, changes);
  reply = "id=" + std::to_string(device->objectID()) + "\n";
  return 0;
}

// Null for an unknown ID, a device that is not an aggregate, or one owned by another process; the
// caller cannot tell these apart.
std::shared_ptr<AggregateDevice> ownedAggregate(ServerState& state, const std::string& argument) {
  const auto id = static_cast<AudioObjectID>(std::strtoul(argument.c_str(), nullptr, 10));
  auto device = std::dynamic_pointer_cast<AggregateDevice>(state.findDevice(id));
  auto owner = callerProcess(state);
  if (!device || !owner || device->ownerProcess() != owner->objectID()) return nullptr;
  return device;
}

void installAggregateDevices(ServerState& state) {
  // The handlers keep this pointer, so the state must outlive them.
  ServerState* s = &state;
  state.addControlVerb("aggregate.create", [s](const std::string& argument, std::string& reply, ChangeList& changes) {
    return createAggregate(*s, argument, reply, changes);
  });
  state.addControlVerb("aggregate.destroy", [s](const std::string& argument, std::string&, ChangeList& changes) {
    auto device = ownedAggregate(*s, argument);
    // The OSStatus braces give both returns one type, which the lambda's deduced return type
    // requires.
    if (!device) return OSStatus{kAudioHardwareBadObjectError};
    s->removeDevice(device->objectID(), changes);
    return OSStatus{0};
  });
  // IO procs live in the client; the server only vouches for the device
  // (and lets tests force the failures of creating and starting one).
  state.addControlVerb("ioproc.create", [s](const std::string& argument, std::string&, ChangeList&) {
    // A forced failure is returned before the device lookup, so it applies even to an ID that does
    // not exist.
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

}  // namespace

// Affects taps created afterwards; existing ones keep the feed or route they have.
void setTapFeedFactory(TapFeedFactory factory) { gFeedFactory = std::move(factory); }

// Takes the process's object ID, not its pid. Aggregates go before the taps they were built from.
void releaseCaptureObjects(ServerState& state, AudioObjectID process, ChangeList& changes) {
  std::vector<AudioObjectID> aggregates;
  for (const auto& device : state.devices())
    if (auto* aggregate = dynamic_cast<AggregateDevice*>(device.get()); aggregate && aggregate->ownerProcess() == process)
      aggregates.push_back(aggregate->objectID());
  for (AudioObjectID id : aggregates) state.removeDevice(id, changes);
  // Collected first because removeTap erases from gTaps, which would invalidate the loop's
  // iterator; the copied pointers also keep each tap alive through its removal.
  std::vector<std::shared_ptr<ProcessTap>> taps;
  for (const auto& [id, tap] : gTaps)
    if (tap->ownerProcess() == process) taps.push_back(tap);
  for (const auto& tap : taps) removeTap(state, tap);
}

void installSystemCapture(ServerState& state) {
  ServerState* s = &state;
  state.addControlVerb("tap.create", [s](const std::string& argument, std::string& reply, ChangeList&) {
    return createTap(*s, argument, reply);
  });
  state.addControlVerb("tap.destroy", [s](const std::string& argument, std::string&, ChangeList&) {
    return destroyTap(*s, argument);
  });
  state.addControlVerb("taps", [s](const std::string&, std::string& reply, ChangeList&) {
    reply = listCaptureObjects(*s);
    return OSStatus{0};
  });
  // Captures no state, because configure changes only process-wide settings.
  state.addTestControlVerb("capture-config", [](const std::string& argument, std::string& reply, ChangeList&) {
    return configure(argument, reply);
  });
  installAggregateDevices(state);
}

}  // namespace audioserver
