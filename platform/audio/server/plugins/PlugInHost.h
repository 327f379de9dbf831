#pragma once
// Hosting audio server plug-ins: bundles in the plug-in folder are loaded
// through their Info.plist and factory, initialised with a host interface,
// and their devices, streams and controls appear in the server's tree under
// global object IDs.
//
// A plug-in's own object IDs (1 is its plug-in object) are not the clients'
// (1 is the system object); PlugIn maps them both ways. Property calls on a
// plug-in's objects are forwarded to its driver with local IDs: string
// values and qualifiers become string references for the driver and text
// for the wire, and ID-valued properties are mapped back to global IDs.
//
// Threading: everything here runs with ServerState::mutex held (loading at
// start-up, property forwarding from connection threads), except what
// PlugInDevice documents as running on the IO thread.
#include "objects/AudioObject.h"

#include <CoreAudio/AudioServerPlugIn.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace audioserver {

class ServerState;
class PlugIn;

// The host interface handed to one driver; the driver's host reference
// points at `table`, which leads the block so the block can be found again.
struct PlugInHostBlock {
  AudioServerPlugInHostInterface table;
  PlugIn* owner;
};

class PlugIn {
 public:
  PlugIn(ServerState& state, std::string bundlePath, std::string bundleID, AudioServerPlugInDriverRef driver);
  PlugIn(const PlugIn&) = delete;
  PlugIn& operator=(const PlugIn&) = delete;

  ServerState& state() const { return state_; }
  AudioServerPlugInDriverRef driver() const { return driver_; }
  AudioServerPlugInDriverInterface& table() const { return **driver_; }
  const std::string& bundlePath() const { return bundlePath_; }
  const std::string& bundleID() const { return bundleID_; }
  AudioServerPlugInHostRef hostRef() const { return &host_.table; }

  void mapObject(AudioObjectID local, AudioObjectID global);
  // 0 (kAudioObjectUnknown) for an ID that the map does not hold.
  AudioObjectID toGlobal(AudioObjectID local) const;
  AudioObjectID toLocal(AudioObjectID global) const;

  // The driver's property operations on one of its objects, in the server's
  // terms. Called with ServerState::mutex held.
  bool hasProperty(AudioObjectID local, const Address& a) const;
  bool isPropertySettable(AudioObjectID local, const Address& a) const;
  OSStatus getProperty(AudioObjectID local, const Address& a, const PropertyValue& qualifier, PropertyValue& out) const;
  OSStatus setProperty(AudioObjectID local, const Address& a, const PropertyValue& qualifier, const PropertyValue& in,
                       ChangeList& changes);

  // Convenience reads for discovery and identity (fall back to the given value).
  UInt32 readU32(AudioObjectID local, UInt32 selector, UInt32 scope, UInt32 fallback) const;
  std::string readText(AudioObjectID local, UInt32 selector) const;

  // The host's side of the rate handshake: stops the device's IO, lets the
  // driver perform the change, starts IO again and records the changed
  // properties. Called with ServerState::mutex held.
  void performConfigurationChange(AudioObjectID localDevice, UInt64 action, void* info, ChangeList& changes);

  // Host storage (CopyFromStorage and friends), kept in memory for the
  // server's lifetime.
  OSStatus copyFromStorage(const std::string& key, CFPropertyListRef* out);
  OSStatus writeToStorage(const std::string& key, CFPropertyListRef data);
  OSStatus deleteFromStorage(const std::string& key);

 private:
  ServerState& state_;
  std::string bundlePath_;
  std::string bundleID_;
  AudioServerPlugInDriverRef driver_;
  PlugInHostBlock host_;
  std::map<AudioObjectID, AudioObjectID> toGlobal_;
  std::map<AudioObjectID, AudioObjectID> toLocal_;
  std::mutex storageMutex_;
  std::map<std::string, CFTypeRef> storage_;
};

// A plug-in object that is neither device nor stream (the plug-in object
// itself, controls): every property is the driver's.
class PlugInObject : public AudioObject {
 public:
  PlugInObject(PlugIn& plugIn, AudioObjectID localID, AudioObjectID globalID, AudioClassID classID,
               AudioClassID baseClassID, AudioObjectID globalOwner);
  std::string describe() const override;

 protected:
  bool hasProperty(const Address& a) const override;
  bool isPropertySettable(const Address& a) const override;
  OSStatus getProperty(const Address& a, const PropertyValue& qualifier, PropertyValue& out) const override;
  OSStatus setProperty(const Address& a, const PropertyValue& qualifier, const PropertyValue& in,
                       ChangeList& changes) override;

 private:
  PlugIn& plugIn_;
  AudioObjectID localID_;
};

// Where changes that drivers announce outside a client's request go (the
// server's publish). Called once at start; the publisher runs on a thread of
// its own, without ServerState::mutex.
void setPlugInChangePublisher(std::function<void(const ChangeList&)> publisher);

// Loads every bundle in the folder (sorted by name). A bundle that cannot be
// loaded (no or broken Info.plist, not an audio server plug-in, missing
// shared object or factory, a driver that refuses to start) is skipped with
// one line on standard error; the server goes on. Returns the number of
// plug-ins loaded. Call with ServerState::mutex held, before the first
// connection.
int loadPlugIns(ServerState& state, const std::string& folder);

}  // namespace audioserver
