/*
 * Answers property requests for the server's objects. size, get and set check a request in a fixed
 * order and then hand it to the virtual hooks, which subclasses override and which fall back here
 * for the class, owner and owned-object properties. An unknown selector is therefore reported
 * before a qualifier of the wrong kind. Injected failures are kept per object and consulted by
 * size and get alone, ahead of the other checks.
 */
#include "AudioObject.h"

#include "../../wire/PropertyKinds.h"

namespace audioserver {

// Per thread, so a PID set by one thread is never seen by another.
static thread_local pid_t tCurrentClientPID = 0;
pid_t currentClientPID() { return tCurrentClientPID; }
void setCurrentClientPID(pid_t pid) { tCurrentClientPID = pid; }

AudioObject::AudioObject(AudioObjectID id, AudioClassID classID, AudioClassID baseClassID, AudioObjectID owner)
    : id_(id), classID_(classID), baseClassID_(baseClassID), owner_(owner) {}

// The first match in insertion order wins, even when its flags do not cover the call being made,
// so a later entry for the same selector and scope is not reached. The element of the address is
// ignored, and a request made with the wildcard scope matches only wildcard entries.
const InjectedFailure* AudioObject::failureFor(const Address& a) const {
  for (const auto& f : failures_) {
    if (f.selector == a.selector && (f.scope == kAudioObjectPropertyScopeWildcard || f.scope == a.scope)) return &f;
  }
  return nullptr;
}

OSStatus AudioObject::settable(const Address& a, bool& out) const {
  if (!hasProperty(a)) return kAudioHardwareUnknownPropertyError;
  out = isPropertySettable(a);
  return 0;
}

OSStatus AudioObject::size(const Address& a, const PropertyValue& qualifier, UInt32& out) const {
  if (auto* f = failureFor(a); f && f->failsSize) return f->status;
  if (!hasProperty(a)) return kAudioHardwareUnknownPropertyError;
  if (!audiowire::qualifierKindFits(a.selector, qualifier.kind)) return kAudioHardwareBadPropertySizeError;
  PropertyValue v;
  // The value is built in full just to measure it, so a size request costs as much as a read and
  // fails wherever getProperty fails; out is written only on success.
  OSStatus s = getProperty(a, qualifier, v);
  if (s == 0) out = v.clientSize();
  return s;
}

OSStatus AudioObject::get(const Address& a, const PropertyValue& qualifier, PropertyValue& out) const {
  if (auto* f = failureFor(a); f && f->failsData) return f->status;
  if (!hasProperty(a)) return kAudioHardwareUnknownPropertyError;
  if (!audiowire::qualifierKindFits(a.selector, qualifier.kind)) return kAudioHardwareBadPropertySizeError;
  return getProperty(a, qualifier, out);
}

OSStatus AudioObject::set(const Address& a, const PropertyValue& qualifier, const PropertyValue& in,
                          ChangeList& changes) {
  if (!hasProperty(a)) return kAudioHardwareUnknownPropertyError;
  if (!isPropertySettable(a)) return kAudioHardwareIllegalOperationError;
  if (!audiowire::qualifierKindFits(a.selector, qualifier.kind) || !audiowire::valueKindFits(a.selector, in.kind))
    return kAudioHardwareBadPropertySizeError;
  return setProperty(a, qualifier, in, changes);
}

std::string AudioObject::describe() const { return fourCC(classID_); }

bool AudioObject::hasProperty(const Address& a) const {
  switch (a.selector) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyOwnedObjects:
      return true;
    default:
      return false;
  }
}

bool AudioObject::isPropertySettable(const Address&) const { return false; }

OSStatus AudioObject::getProperty(const Address& a, const PropertyValue&, PropertyValue& out) const {
  switch (a.selector) {
    case kAudioObjectPropertyBaseClass: out = PropertyValue::of<UInt32>(baseClassID_); return 0;
    case kAudioObjectPropertyClass: out = PropertyValue::of<UInt32>(classID_); return 0;
    case kAudioObjectPropertyOwner: out = PropertyValue::of<UInt32>(owner_); return 0;
    case kAudioObjectPropertyOwnedObjects: out = idList(ownedObjects()); return 0;
    default: return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus AudioObject::setProperty(const Address&, const PropertyValue&, const PropertyValue&, ChangeList&) {
  return kAudioHardwareIllegalOperationError;
}

PropertyValue idList(const std::vector<AudioObjectID>& ids) {
  return PropertyValue::bytes(ids.data(), ids.size() * sizeof(AudioObjectID));
}

// Takes bytes from the highest down, so 0x6F776E64 reads "ownd"; a byte outside printable ASCII
// becomes '?', which keeps the result at four characters.
std::string fourCC(UInt32 code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    s[i] = (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

}  // namespace audioserver
