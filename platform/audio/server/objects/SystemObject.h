#pragma once
// The system object (ID 1): device list, defaults, UID and PID translation,
// process list. Later subsystems add properties through extensions.
#include "AudioObject.h"

#include <memory>
#include <vector>

namespace audioserver {

class ServerState;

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
  explicit SystemObject(ServerState& state);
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
  ServerState& state_;
  std::vector<std::shared_ptr<SystemPropertyExtension>> extensions_;
};

}  // namespace audioserver
