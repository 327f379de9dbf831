/*
 * Keeps the registry of objects by ID, the ordered lists of devices and processes, the chosen
 * defaults and the running IO of each device. Devices and processes sit both in the registry and
 * in their list, so adding or removing one must touch both. Changes to them are appended to the
 * caller's ChangeList instead of being sent from here. IO is made on demand, and wherever it ends
 * the hook hears nullptr before the IO is stopped and erased. Nothing here locks the mutex; that
 * is left to the callers.
 */
#include "ServerState.h"

#include "CaptureRequests.h"
#include "io/DeviceIO.h"

#include <algorithm>

namespace audioserver {

static Address globalAddress(UInt32 selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// The system object takes its fixed ID directly, which is why nextObjectID_ starts at 2.
ServerState::ServerState() : system_(std::make_shared<SystemObject>(*this)) {
  objects_[kAudioObjectSystemObject] = system_;
  installSystemCapture(*this);
}

ServerState::~ServerState() { shutdown(); }

// Also runs from the destructor. After an earlier call deviceIO_ is empty, but devices_ is kept,
// so each device's finish() is called again.
void ServerState::shutdown() {
  for (auto& [id, io] : deviceIO_) {
    // The hook must not erase from deviceIO_, because the loop still stands on this entry.
    if (onDeviceIO) onDeviceIO(id, nullptr);
    io->closeAll();
    io->stop();
  }
  deviceIO_.clear();
  for (const auto& d : devices_) d->finish();
}

// An object already registered under the same ID is replaced. std::move is only a cast, so reading
// the ID in the same statement is fine.
void ServerState::addObject(std::shared_ptr<AudioObject> object) { objects_[object->objectID()] = std::move(object); }
void ServerState::removeObject(AudioObjectID id) { objects_.erase(id); }

std::shared_ptr<AudioObject> ServerState::findObject(AudioObjectID id) const {
  auto it = objects_.find(id);
  return it == objects_.end() ? nullptr : it->second;
}

void ServerState::addDevice(std::shared_ptr<AudioDevice> device, ChangeList& changes) {
  for (const auto& s : device->streams()) addObject(s);
  addObject(device);
  // The device is moved from here, so its streams and the device itself have to be registered
  // first.
  devices_.push_back(std::move(device));
  changes.push_back({kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDevices)});
  changes.push_back({kAudioObjectSystemObject, globalAddress(kAudioObjectPropertyOwnedObjects)});
}

bool ServerState::removeDevice(AudioObjectID id, ChangeList& changes) {
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d->objectID() == id; });
  if (it == devices_.end()) return false;
  if (auto io = deviceIO_.find(id); io != deviceIO_.end()) {
    if (onDeviceIO) onDeviceIO(id, nullptr);
    io->second->closeAll();
    io->second->stop();
    deviceIO_.erase(io);
  }
  // Holds the device past its removal from the list and registry, since its streams are still to
  // be read.
  std::shared_ptr<AudioDevice> device = *it;
  devices_.erase(it);
  for (const auto& s : device->streams()) removeObject(s->objectID());
  removeObject(id);
  changes.push_back({kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDevices)});
  changes.push_back({kAudioObjectSystemObject, globalAddress(kAudioObjectPropertyOwnedObjects)});
  // A removed default gives way to the first remaining device of its side.
  auto replace = [&](AudioObjectID& slot, UInt32 selector, bool input) {
    // Runs after the device has left devices_, so it cannot be picked again. With defaultOutput 5
    // and devices 7 (input only) and 9 (output) left, removing 5 makes 9 the default. Private
    // devices are passed over, and with no candidate the slot stays 0; the change is recorded
    // either way.
    if (slot != id) return;
    slot = kAudioObjectUnknown;
    for (const auto& d : devices_)
      if (d->privateOwnerPID() == 0 && d->channelCount(input) > 0) {
        slot = d->objectID();
        break;
      }
    changes.push_back({kAudioObjectSystemObject, globalAddress(selector)});
  };
  replace(defaultInput, kAudioHardwarePropertyDefaultInputDevice, true);
  replace(defaultOutput, kAudioHardwarePropertyDefaultOutputDevice, false);
  replace(defaultSystemOutput, kAudioHardwarePropertyDefaultSystemOutputDevice, false);
  return true;
}

std::shared_ptr<AudioDevice> ServerState::findDevice(AudioObjectID id) const {
  for (const auto& d : devices_)
    if (d->objectID() == id) return d;
  return nullptr;
}

std::shared_ptr<AudioDevice> ServerState::findDeviceByUID(const std::string& uid) const {
  for (const auto& d : devices_)
    if (d->uid() == uid) return d;
  return nullptr;
}

std::vector<AudioObjectID> ServerState::visibleDeviceIDs(pid_t clientPID) const {
  std::vector<AudioObjectID> ids;
  // With owners 0, 812 and 900, client 812 gets the first two devices.
  for (const auto& d : devices_)
    if (d->privateOwnerPID() == 0 || d->privateOwnerPID() == clientPID) ids.push_back(d->objectID());
  return ids;
}

OSStatus ServerState::setDefault(UInt32 selector, AudioObjectID id, ChangeList& changes) {
  bool input = selector == kAudioHardwarePropertyDefaultInputDevice;
  auto device = findDevice(id);
  if (!device || device->channelCount(input) == 0) return kAudioHardwareBadDeviceError;
  // Any selector other than the default input or output lands in defaultSystemOutput, so callers
  // must pass one of the three.
  AudioObjectID& slot = input ? defaultInput
                              : (selector == kAudioHardwarePropertyDefaultOutputDevice ? defaultOutput : defaultSystemOutput);
  device->chosenAsDefault(selector);
  if (onDefaultChosen) onDefaultChosen(*device, selector);
  // Choosing the current default again still reaches the device and the hook above, but records no
  // change.
  if (slot == id) return 0;
  slot = id;
  changes.push_back({kAudioObjectSystemObject, globalAddress(selector)});
  return 0;
}

AudioObjectID ServerState::defaultDevice(UInt32 selector) const {
  switch (selector) {
    case kAudioHardwarePropertyDefaultInputDevice: return defaultInput;
    case kAudioHardwarePropertyDefaultOutputDevice: return defaultOutput;
    case kAudioHardwarePropertyDefaultSystemOutputDevice: return defaultSystemOutput;
    default: return kAudioObjectUnknown;
  }
}

std::shared_ptr<ProcessObject> ServerState::addProcess(pid_t pid, const std::string& command, ChangeList& changes) {
  auto p = std::make_shared<ProcessObject>(newObjectID(), pid, command);
  addObject(p);
  processes_.push_back(p);
  changes.push_back({kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyProcessObjectList)});
  return p;
}

void ServerState::removeProcess(AudioObjectID id, ChangeList& changes) {
  // The process's taps and aggregates die with it, however it went away.
  releaseCaptureObjects(*this, id, changes);
  std::erase_if(processes_, [&](const auto& p) { return p->objectID() == id; });
  removeObject(id);
  changes.push_back({kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyProcessObjectList)});
}

// The map keeps ownership: the pointer is good only until the device's IO is stopped or the device
// removed.
DeviceIO* ServerState::deviceIO(AudioObjectID device) {
  auto it = deviceIO_.find(device);
  return it == deviceIO_.end() ? nullptr : it->second.get();
}

DeviceIO* ServerState::startDeviceIO(AudioDevice& device, OSStatus& status) {
  status = 0;
  // IO that already runs is shared, with status 0 and no second call of the hook.
  if (auto* io = deviceIO(device.objectID())) return io;
  std::unique_ptr<DeviceIO> io;
  if (auto* maker = dynamic_cast<DeviceIOMaker*>(&device)) io = maker->makeIO();
  // Covers both a device that is no DeviceIOMaker and a maker that returned null.
  if (!io) io = std::make_unique<DeviceIO>(device);
  status = io->start();
  // On failure the new IO is destroyed on return, with no map entry and no hook call, so a later
  // request starts afresh.
  if (status != 0) return nullptr;
  DeviceIO* raw = io.get();
  deviceIO_[device.objectID()] = std::move(io);
  if (onDeviceIO) onDeviceIO(device.objectID(), raw);
  return raw;
}

// Does nothing while the IO is still in use or when none is running, so it can be called after any
// stream closes.
void ServerState::stopDeviceIOIfIdle(AudioObjectID device) {
  auto it = deviceIO_.find(device);
  if (it == deviceIO_.end() || !it->second->idle()) return;
  if (onDeviceIO) onDeviceIO(device, nullptr);
  it->second->stop();
  deviceIO_.erase(it);
}

void ServerState::addTestControlVerb(const std::string& verb, ControlHandler handler) {
  testVerbs_.insert(verb);
  addControlVerb(verb, std::move(handler));
}

// Finds test verbs too, without looking at testControls; the caller has to check isTestControlVerb
// before running the handler.
const ServerState::ControlHandler* ServerState::controlVerb(const std::string& verb) const {
  auto it = controlVerbs_.find(verb);
  return it == controlVerbs_.end() ? nullptr : &it->second;
}

}  // namespace audioserver
