#pragma once
// The base of every object in the server's tree (system object, devices,
// streams, process objects; plug-in objects, taps and aggregates later).
//
// Threading: every method is called with ServerState::mutex held, from a
// connection thread; nothing here runs on an IO thread.
#include "../../wire/WireMessage.h"

#include <CoreAudio/AudioHardwareBase.h>
#include <sys/types.h>

#include <cstring>
#include <string>
#include <vector>

namespace audioserver {

using audiowire::Address;
using audiowire::PropertyValue;

struct PropertyChange {
  AudioObjectID object;
  Address address;
};
using ChangeList = std::vector<PropertyChange>;

// A property read that a world file makes fail (for reproducing a device
// whose rate, name or list cannot be read).
struct InjectedFailure {
  UInt32 selector = 0;
  UInt32 scope = kAudioObjectPropertyScopeWildcard;
  OSStatus status = kAudioHardwareUnspecifiedError;
  bool failsSize = true;
  bool failsData = true;
};

class AudioObject {
 public:
  AudioObject(AudioObjectID id, AudioClassID classID, AudioClassID baseClassID, AudioObjectID owner);
  virtual ~AudioObject() = default;
  AudioObject(const AudioObject&) = delete;
  AudioObject& operator=(const AudioObject&) = delete;

  AudioObjectID objectID() const { return id_; }
  AudioClassID classID() const { return classID_; }
  AudioObjectID owner() const { return owner_; }

  // Entry points used by the connection; they apply injected failures and
  // then ask the subclass.
  bool has(const Address& a) const { return hasProperty(a); }
  OSStatus settable(const Address& a, bool& out) const;
  OSStatus size(const Address& a, const PropertyValue& qualifier, UInt32& out) const;
  OSStatus get(const Address& a, const PropertyValue& qualifier, PropertyValue& out) const;
  OSStatus set(const Address& a, const PropertyValue& qualifier, const PropertyValue& in, ChangeList& changes);

  void addInjectedFailure(const InjectedFailure& f) { failures_.push_back(f); }
  // One line for audio-ctl's object list.
  virtual std::string describe() const;
  // Objects this one owns (streams of a device...), listed in 'ownd'.
  virtual std::vector<AudioObjectID> ownedObjects() const { return {}; }

 protected:
  // Subclasses extend these and fall back to the base for the common
  // properties ('bcls', 'clas', 'stdv', 'ownd').
  virtual bool hasProperty(const Address& a) const;
  virtual bool isPropertySettable(const Address& a) const;
  virtual OSStatus getProperty(const Address& a, const PropertyValue& qualifier, PropertyValue& out) const;
  virtual OSStatus setProperty(const Address& a, const PropertyValue& qualifier, const PropertyValue& in,
                               ChangeList& changes);

 private:
  const InjectedFailure* failureFor(const Address& a) const;
  AudioObjectID id_;
  AudioClassID classID_;
  AudioClassID baseClassID_;
  AudioObjectID owner_;
  std::vector<InjectedFailure> failures_;
};

// Helpers for subclasses.
PropertyValue idList(const std::vector<AudioObjectID>& ids);
// Reads a fixed-size value; false when the size does not match.
template <typename T>
bool valueAs(const PropertyValue& v, T& out) {
  if (v.kind != audiowire::ValueKind::Bytes || v.data.size() != sizeof(T)) return false;
  std::memcpy(&out, v.data.data(), sizeof(T));
  return true;
}
std::string fourCC(UInt32 code);

// The PID of the client whose request the current thread is serving (0 when
// none), for objects whose answers depend on who asks; set by the connection
// around each request.
pid_t currentClientPID();
void setCurrentClientPID(pid_t pid);

}  // namespace audioserver
