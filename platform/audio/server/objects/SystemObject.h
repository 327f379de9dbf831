#pragma once
// The system object (ID 1): device list, defaults, UID and PID translation,
// process list. Later subsystems add properties through extensions.
#include "AudioObject.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace audioserver {

class AudioDevice;
class ProcessObject;

// What the system object reports and changes: the server's devices, defaults
// and process objects. The registry that holds them implements it (called
// with the state lock held, like every AudioObject method).
class SystemDirectory {
 public:
  virtual ~SystemDirectory() = default;
  // Devices that the client may see (private devices only to their owner).
  virtual std::vector<AudioObjectID> visibleDeviceIDs(pid_t clientPID) const = 0;
  virtual std::shared_ptr<AudioDevice> findDeviceByUID(const std::string& uid) const = 0;
  virtual const std::vector<std::shared_ptr<ProcessObject>>& processes() const = 0;
  // The device of a kAudioHardwarePropertyDefault*Device selector; 0 for none.
  virtual AudioObjectID defaultDevice(UInt32 selector) const = 0;
  // Validates the choice and records the changes.
  virtual OSStatus setDefault(UInt32 selector, AudioObjectID device, ChangeList& changes) = 0;
};

// Extra system-object properties from another subsystem (plug-in list, taps).
// Called with the state lock held, like every AudioObject method.
class SystemPropertyExtension {
 public:
  virtual ~SystemPropertyExtension() = default;
  virtual bool hasProperty(const Address& a) const = 0;
  virtual bool isPropertySettable(const Address&) const { return false; }
  virtual OSStatus getProperty(const Address& a, const PropertyValue& qualifier, PropertyValue& out) const = 0;
  virtual OSStatus setProperty(const Address&, const PropertyValue&, const PropertyValue&, ChangeList&) {
    return kAudioHardwareIllegalOperationError;
  }
};

class SystemObject : public AudioObject {
 public:
  explicit SystemObject(SystemDirectory& directory);
  void addExtension(std::shared_ptr<SystemPropertyExtension> extension) { extensions_.push_back(std::move(extension)); }
  std::vector<AudioObjectID> ownedObjects() const override;

 protected:
  bool hasProperty(const Address& a) const override;
  bool isPropertySettable(const Address& a) const override;
  OSStatus getProperty(const Address& a, const PropertyValue& qualifier, PropertyValue& out) const override;
  OSStatus setProperty(const Address& a, const PropertyValue& qualifier, const PropertyValue& in,
                       ChangeList& changes) override;

 private:
  SystemPropertyExtension* extensionFor(const Address& a) const;
  SystemDirectory& directory_;
  std::vector<std::shared_ptr<SystemPropertyExtension>> extensions_;
};

}  // namespace audioserver
