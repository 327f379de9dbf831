/*
 * Answers property requests for the one object that stands for the whole audio system. Device and
 * process data is fetched from the SystemDirectory on each request, so no copy here can go stale;
 * the only state added is the extension list. Selectors named in the switches are settled first.
 * Other reads and writes go to the first extension that claims the address, then to AudioObject.
 * Writes to the defaults are handed to the directory together with the change list.
 */
#include "SystemObject.h"

#include "AudioDevice.h"
#include "ProcessObject.h"

namespace audioserver {

SystemObject::SystemObject(SystemDirectory& directory)
    : AudioObject(kAudioObjectSystemObject, kAudioSystemObjectClassID, kAudioObjectClassID, kAudioObjectUnknown),
      directory_(directory) {}

std::vector<AudioObjectID> SystemObject::ownedObjects() const {
  // Two clients can get different lists: devices are filtered by the calling client's PID, while
  // process objects are added for everyone.
  std::vector<AudioObjectID> ids = directory_.visibleDeviceIDs(currentClientPID());
  for (const auto& p : directory_.processes()) ids.push_back(p->objectID());
  return ids;
}

// Extensions are asked in the order they were added, so when two claim the same address the
// earlier one gets it. The result stays owned by extensions_; null means that none claims the
// address.
SystemPropertyExtension* SystemObject::extensionFor(const Address& a) const {
  for (const auto& e : extensions_)
    if (e->hasProperty(a)) return e.get();
  return nullptr;
}

bool SystemObject::hasProperty(const Address& a) const {
  switch (a.selector) {
    case kAudioObjectPropertyName:
    case kAudioHardwarePropertyDevices:
    case kAudioHardwarePropertyDefaultInputDevice:
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultSystemOutputDevice:
    case kAudioHardwarePropertyTranslateUIDToDevice:
    case kAudioHardwarePropertyProcessObjectList:
    case kAudioHardwarePropertyTranslatePIDToProcessObject:
      return true;
    default:
      return AudioObject::hasProperty(a) || extensionFor(a) != nullptr;
  }
}

bool SystemObject::isPropertySettable(const Address& a) const {
  switch (a.selector) {
    case kAudioHardwarePropertyDefaultInputDevice:
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultSystemOutputDevice:
      return true;
    default:
      if (auto* e = extensionFor(a)) return e->isPropertySettable(a);
      return false;
  }
}

OSStatus SystemObject::getProperty(const Address& a, const PropertyValue& q, PropertyValue& out) const {
  switch (a.selector) {
    case kAudioObjectPropertyName: out = PropertyValue::text("Audio System"); return 0;
    case kAudioHardwarePropertyDevices: out = idList(directory_.visibleDeviceIDs(currentClientPID())); return 0;
    case kAudioHardwarePropertyDefaultInputDevice:
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultSystemOutputDevice:
      out = PropertyValue::of<UInt32>(directory_.defaultDevice(a.selector));
      return 0;
    case kAudioHardwarePropertyTranslateUIDToDevice: {
      // Only a qualifier that is not a string is refused. A UID without a device is no error: the
      // reply is kAudioObjectUnknown with status 0.
      if (q.kind != audiowire::ValueKind::String) return kAudioHardwareBadPropertySizeError;
      auto d = directory_.findDeviceByUID(q.data);
      out = PropertyValue::of<UInt32>(d ? d->objectID() : kAudioObjectUnknown);
      return 0;
    }
    case kAudioHardwarePropertyProcessObjectList: {
      std::vector<AudioObjectID> ids;
      for (const auto& p : directory_.processes()) ids.push_back(p->objectID());
      out = idList(ids);
      return 0;
    }
    case kAudioHardwarePropertyTranslatePIDToProcessObject: {
      SInt32 pid = 0;
      if (!valueAs(q, pid)) return kAudioHardwareBadPropertySizeError;
      // This value stays when no process object has the PID, so an unknown PID also answers with
      // status 0.
      AudioObjectID found = kAudioObjectUnknown;
      for (const auto& p : directory_.processes())
        if (p->pid() == pid) {
          found = p->objectID();
          break;
        }
      out = PropertyValue::of<UInt32>(found);
      return 0;
    }
    default:
      if (auto* e = extensionFor(a)) return e->getProperty(a, q, out);
      return AudioObject::getProperty(a, q, out);
  }
}

OSStatus SystemObject::setProperty(const Address& a, const PropertyValue& q, const PropertyValue& in, ChangeList& changes) {
  switch (a.selector) {
    case kAudioHardwarePropertyDefaultInputDevice:
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultSystemOutputDevice: {
      AudioObjectID id = 0;
      // Only the form of the value is checked here; whether the device is acceptable is left to
      // setDefault.
      if (!valueAs(in, id)) return kAudioHardwareBadPropertySizeError;
      return directory_.setDefault(a.selector, id, changes);
    }
    default:
      if (auto* e = extensionFor(a)) return e->setProperty(a, q, in, changes);
      return AudioObject::setProperty(a, q, in, changes);
  }
}

}  // namespace audioserver
