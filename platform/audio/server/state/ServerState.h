#pragma once
// The object tree and everything the connections share.
//
// Lock order: ServerState::mutex, then a DeviceIO's edit lock (request
// threads only; the IO thread reads its streams without a lock). Connection send locks are never taken while
// mutex is held: changes are collected in a ChangeList and published after
// the state lock is released (see ClientConnection::publish).
#include "objects/AudioDevice.h"
#include "objects/ProcessObject.h"
#include "objects/SystemObject.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace audioserver {

class DeviceIO;

class ServerState : public SystemDirectory {
 public:
  ServerState();
  ~ServerState() override;

  std::mutex mutex;

  // Global object IDs: 1 is the system object; every other object gets the
  // next number and no number is ever reused.
  AudioObjectID newObjectID() { return nextObjectID_++; }
  void addObject(std::shared_ptr<AudioObject> object);
  void removeObject(AudioObjectID id);
  std::shared_ptr<AudioObject> findObject(AudioObjectID id) const;

  // Devices in the order they appeared. addDevice registers the device and
  // its streams; removeDevice stops its IO, unregisters both, fixes up the
  // defaults and records the changes.
  void addDevice(std::shared_ptr<AudioDevice> device, ChangeList& changes);
  bool removeDevice(AudioObjectID id, ChangeList& changes);
  const std::vector<std::shared_ptr<AudioDevice>>& devices() const { return devices_; }
  std::shared_ptr<AudioDevice> findDevice(AudioObjectID id) const;
  std::shared_ptr<AudioDevice> findDeviceByUID(const std::string& uid) const override;
  // Devices that the calling client may see (private devices only to their owner).
  std::vector<AudioObjectID> visibleDeviceIDs(pid_t clientPID) const override;

  // Defaults; 0 means none. Setters validate and record changes.
  AudioObjectID defaultInput = kAudioObjectUnknown;
  AudioObjectID defaultOutput = kAudioObjectUnknown;
  AudioObjectID defaultSystemOutput = kAudioObjectUnknown;
  OSStatus setDefault(UInt32 selector, AudioObjectID device, ChangeList& changes) override;
  AudioObjectID defaultDevice(UInt32 selector) const override;

  // Process objects, one per client connection.
  std::shared_ptr<ProcessObject> addProcess(pid_t pid, const std::string& command, ChangeList& changes);
  void removeProcess(AudioObjectID id, ChangeList& changes);
  const std::vector<std::shared_ptr<ProcessObject>>& processes() const override { return processes_; }

  // Running IO, one per device with open client streams (see DeviceIO.h).
  DeviceIO* deviceIO(AudioObjectID device);
  DeviceIO* startDeviceIO(AudioDevice& device, OSStatus& status);
  void stopDeviceIOIfIdle(AudioObjectID device);

  // Called with mutex held after a device's IO format (its rate) changed.
  // Set once at start, before the first connection.
  std::function<void(AudioObjectID device)> onDeviceFormatChanged;
  // Called with mutex held once a device's IO has started (its DeviceIO)
  // and before it stops (nullptr), however it stops. Set once at start.
  std::function<void(AudioObjectID device, DeviceIO* io)> onDeviceIO;
  // Called with mutex held when a client chooses a device as a default
  // (after the device's own chosenAsDefault), even when it already was: the
  // desktop's sound system may have to hear of the choice. Set once at start.
  std::function<void(AudioDevice& device, UInt32 defaultSelector)> onDefaultChosen;

  SystemObject& system() { return *system_; }
  // Stops every device's IO and lets each device close its files.
  void shutdown();

  // Extension points for later subsystems (plug-in hosting, taps): extra
  // properties on the system object and extra audio-ctl verbs. Registered at
  // start, before the first connection.
  using ControlHandler = std::function<OSStatus(const std::string& argument, std::string& reply, ChangeList& changes)>;
  void addControlVerb(const std::string& verb, ControlHandler handler) { controlVerbs_[verb] = std::move(handler); }
  // A verb that only tests may use (it forces failures or changes what the
  // server reports): refused unless testControls is on.
  void addTestControlVerb(const std::string& verb, ControlHandler handler);
  const ControlHandler* controlVerb(const std::string& verb) const;
  bool isTestControlVerb(const std::string& verb) const { return testVerbs_.count(verb) != 0; }

  // Test controls (recording, injected audio, forced capture failures and
  // formats): on only when the daemon was started with --test-controls. Set
  // before the first connection; read-only afterwards.
  bool testControls = false;

 private:
  AudioObjectID nextObjectID_ = 2;
  std::shared_ptr<SystemObject> system_;
  std::map<AudioObjectID, std::shared_ptr<AudioObject>> objects_;
  std::vector<std::shared_ptr<AudioDevice>> devices_;
  std::vector<std::shared_ptr<ProcessObject>> processes_;
  std::map<AudioObjectID, std::unique_ptr<DeviceIO>> deviceIO_;
  std::map<std::string, ControlHandler> controlVerbs_;
  std::set<std::string> testVerbs_;
};

}  // namespace audioserver
