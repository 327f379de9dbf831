#include "PlugInHost.h"

#include "../../wire/PropertyKinds.h"
#include "BundleInfo.h"
#include "PlugInDevice.h"
#include "io/DeviceIO.h"
#include "state/ServerState.h"

#include <CoreFoundation/CFSupport.h>
#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace audioserver {

namespace {

// Set while a connection thread (holding ServerState::mutex) is inside a
// driver call, so that a host call the driver makes from within it is served
// at once and its property changes reach that request's change list.
thread_local ChangeList* tChangesInCall = nullptr;

class ChangesInCall {
 public:
  explicit ChangesInCall(ChangeList& changes) : saved_(tChangesInCall) { tChangesInCall = &changes; }
  ~ChangesInCall() { tChangesInCall = saved_; }
  ChangesInCall(const ChangesInCall&) = delete;
  ChangesInCall& operator=(const ChangesInCall&) = delete;

 private:
  ChangeList* saved_;
};

Address globalAddress(UInt32 selector) { return {selector, kAudioObjectPropertyScopeGlobal, 0}; }

std::mutex gPublisherMutex;
std::function<void(const ChangeList&)> gPublisher;

// Hands changes announced outside a request to the publisher, on a thread of
// its own: the caller may be a driver thread holding locks of its own.
void publishLater(ChangeList changes) {
  if (changes.empty()) return;
  std::function<void(const ChangeList&)> publisher;
  {
    std::lock_guard<std::mutex> g(gPublisherMutex);
    publisher = gPublisher;
  }
  if (!publisher) return;
  std::thread([publisher, changes = std::move(changes)] { publisher(changes); }).detach();
}

AudioObjectPropertyAddress toDriver(const Address& a) { return {a.selector, a.scope, a.element}; }

// Selectors whose values are lists of object IDs (or one ID): mapped from the
// driver's IDs to the server's.
bool valueHoldsObjectIDs(UInt32 selector) {
  switch (selector) {
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioObjectPropertyControlList:
    case kAudioPlugInPropertyDeviceList:  // also the plug-in's 'uidd' answer: one device ID
    case kAudioPlugInPropertyTranslateUIDToDevice:
    case kAudioPlugInPropertyBoxList:
    case kAudioPlugInPropertyClockDeviceList:
    case kAudioDevicePropertyRelatedDevices:
    case kAudioDevicePropertyStreams:
      return true;
    default:
      return false;
  }
}

bool valueIsString(UInt32 selector) { return audiowire::selectorValueIsString(selector); }

PlugIn* ownerOf(AudioServerPlugInHostRef host) {
  // The table leads PlugInHostBlock, so its address is the block's.
  return host ? reinterpret_cast<const PlugInHostBlock*>(host)->owner : nullptr;
}

OSStatus hostPropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                               const AudioObjectPropertyAddress* addresses) {
  PlugIn* plugIn = ownerOf(host);
  if (!plugIn || (count > 0 && !addresses)) return kAudioHardwareIllegalOperationError;
  // Inside a request the changes go out with its reply; otherwise on their own.
  ChangeList announced;
  const AudioObjectID global = plugIn->toGlobal(object);
  for (UInt32 i = 0; i < count; ++i)
    announced.push_back({global, {addresses[i].mSelector, addresses[i].mScope, addresses[i].mElement}});
  if (tChangesInCall) {
    tChangesInCall->insert(tChangesInCall->end(), announced.begin(), announced.end());
  } else {
    publishLater(std::move(announced));
  }
  return 0;
}

OSStatus hostCopyFromStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* out) {
  PlugIn* plugIn = ownerOf(host);
  if (!plugIn || !key || !out) return kAudioHardwareIllegalOperationError;
  return plugIn->copyFromStorage(cfStringToUtf8(key), out);
}

OSStatus hostWriteToStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data) {
  PlugIn* plugIn = ownerOf(host);
  if (!plugIn || !key) return kAudioHardwareIllegalOperationError;
  return plugIn->writeToStorage(cfStringToUtf8(key), data);
}

OSStatus hostDeleteFromStorage(AudioServerPlugInHostRef host, CFStringRef key) {
  PlugIn* plugIn = ownerOf(host);
  if (!plugIn || !key) return kAudioHardwareIllegalOperationError;
  return plugIn->deleteFromStorage(cfStringToUtf8(key));
}

OSStatus hostRequestDeviceConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action,
                                              void* info) {
  PlugIn* plugIn = ownerOf(host);
  if (!plugIn || plugIn->toGlobal(device) == kAudioObjectUnknown) return kAudioHardwareBadDeviceError;
  if (tChangesInCall) {
    // Asked from inside a request on this thread: the state lock is ours.
    plugIn->performConfigurationChange(device, action, info, *tChangesInCall);
    return 0;
  }
  // Asked from a thread of the driver's own: serve it on a thread that may
  // take the state lock.
  std::thread([plugIn, device, action, info] {
    ChangeList changes;
    {
      std::lock_guard<std::mutex> g(plugIn->state().mutex);
      plugIn->performConfigurationChange(device, action, info, changes);
    }
    publishLater(std::move(changes));
  }).detach();
  return 0;
}

}  // namespace

PlugIn::PlugIn(ServerState& state, std::string bundlePath, std::string bundleID, AudioServerPlugInDriverRef driver)
    : state_(state), bundlePath_(std::move(bundlePath)), bundleID_(std::move(bundleID)), driver_(driver) {
  host_.table.PropertiesChanged = hostPropertiesChanged;
  host_.table.CopyFromStorage = hostCopyFromStorage;
  host_.table.WriteToStorage = hostWriteToStorage;
  host_.table.DeleteFromStorage = hostDeleteFromStorage;
  host_.table.RequestDeviceConfigurationChange = hostRequestDeviceConfigurationChange;
  host_.owner = this;
}

void PlugIn::mapObject(AudioObjectID local, AudioObjectID global) {
  toGlobal_[local] = global;
  toLocal_[global] = local;
}

AudioObjectID PlugIn::toGlobal(AudioObjectID local) const {
  auto it = toGlobal_.find(local);
  return it == toGlobal_.end() ? kAudioObjectUnknown : it->second;
}

AudioObjectID PlugIn::toLocal(AudioObjectID global) const {
  auto it = toLocal_.find(global);
  return it == toLocal_.end() ? kAudioObjectUnknown : it->second;
}

bool PlugIn::hasProperty(AudioObjectID local, const Address& a) const {
  const AudioObjectPropertyAddress address = toDriver(a);
  return table().HasProperty(driver_, local, currentClientPID(), &address) != 0;
}

bool PlugIn::isPropertySettable(AudioObjectID local, const Address& a) const {
  const AudioObjectPropertyAddress address = toDriver(a);
  Boolean settable = false;
  return table().IsPropertySettable(driver_, local, currentClientPID(), &address, &settable) == 0 && settable;
}

namespace {

// A value or qualifier in the driver's terms: bytes as they are, text as a
// string reference that lives as long as this object (the call's duration).
class DriverArgument {
 public:
  explicit DriverArgument(const PropertyValue& v) {
    if (v.kind == audiowire::ValueKind::String) {
      string_.reset(cfStringFromUtf8(v.data));
      ref_ = string_.get();
      data_ = &ref_;
      size_ = sizeof ref_;
    } else if (v.kind == audiowire::ValueKind::Bytes) {
      data_ = v.data.data();
      size_ = static_cast<UInt32>(v.data.size());
    }
  }
  DriverArgument(const DriverArgument&) = delete;
  DriverArgument& operator=(const DriverArgument&) = delete;
  const void* data() const { return data_; }
  UInt32 size() const { return size_; }

 private:
  CFOwned<CFStringRef> string_;
  CFStringRef ref_ = nullptr;
  const void* data_ = nullptr;
  UInt32 size_ = 0;
};

}  // namespace

OSStatus PlugIn::getProperty(AudioObjectID local, const Address& a, const PropertyValue& qualifier,
                             PropertyValue& out) const {
  const AudioObjectPropertyAddress address = toDriver(a);
  const DriverArgument q(qualifier);
  UInt32 size = 0;
  OSStatus s = table().GetPropertyDataSize(driver_, local, currentClientPID(), &address, q.size(), q.data(), &size);
  if (s != 0) return s;
  std::string buffer(std::max<UInt32>(size, 1), '\0');
  UInt32 written = 0;
  s = table().GetPropertyData(driver_, local, currentClientPID(), &address, q.size(), q.data(), size, &written,
                              buffer.data());
  if (s != 0) return s;
  buffer.resize(std::min<UInt32>(written, size));

  if (valueIsString(a.selector) && buffer.size() == sizeof(CFStringRef)) {
    CFStringRef str = nullptr;
    std::memcpy(&str, buffer.data(), sizeof str);
    out = PropertyValue::text(cfStringToUtf8(str));
    if (str) CFRelease(str);  // handed out with a reference of ours
    return 0;
  }
  if (valueHoldsObjectIDs(a.selector)) {
    for (size_t at = 0; at + sizeof(AudioObjectID) <= buffer.size(); at += sizeof(AudioObjectID)) {
      AudioObjectID id;
      std::memcpy(&id, buffer.data() + at, sizeof id);
      // The plug-in object's owner is 0 in the driver; in the server it is the system.
      id = (a.selector == kAudioObjectPropertyOwner && id == kAudioObjectUnknown) ? kAudioObjectSystemObject
                                                                                 : toGlobal(id);
      std::memcpy(buffer.data() + at, &id, sizeof id);
    }
  }
  out = PropertyValue::bytes(buffer.data(), buffer.size());
  return 0;
}

OSStatus PlugIn::setProperty(AudioObjectID local, const Address& a, const PropertyValue& qualifier,
                             const PropertyValue& in, ChangeList& changes) {
  const AudioObjectPropertyAddress address = toDriver(a);
  const DriverArgument q(qualifier);
  const DriverArgument v(in);
  ChangesInCall inCall(changes);
  return table().SetPropertyData(driver_, local, currentClientPID(), &address, q.size(), q.data(), v.size(), v.data());
}

UInt32 PlugIn::readU32(AudioObjectID local, UInt32 selector, UInt32 scope, UInt32 fallback) const {
  const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
  UInt32 value = 0, size = 0;
  if (table().GetPropertyData(driver_, local, 0, &address, 0, nullptr, sizeof value, &size, &value) != 0 ||
      size != sizeof value)
    return fallback;
  return value;
}

std::string PlugIn::readText(AudioObjectID local, UInt32 selector) const {
  PropertyValue v;
  if (getProperty(local, globalAddress(selector), {}, v) != 0 || v.kind != audiowire::ValueKind::String) return {};
  return v.data;
}

void PlugIn::performConfigurationChange(AudioObjectID localDevice, UInt64 action, void* info, ChangeList& changes) {
  const AudioObjectID global = toGlobal(localDevice);
  DeviceIO* io = state_.deviceIO(global);
  if (io) io->stop();
  table().PerformDeviceConfigurationChange(driver_, localDevice, action, info);
  if (io) io->resume();
  if (state_.onDeviceFormatChanged) state_.onDeviceFormatChanged(global);
  // The rate (and with it the streams' formats) may have changed; listeners re-read.
  changes.push_back({global, globalAddress(kAudioDevicePropertyNominalSampleRate)});
  changes.push_back({global, globalAddress(kAudioDevicePropertyActualSampleRate)});
  if (auto device = state_.findDevice(global)) {
    for (const auto& s : device->streams()) {
      changes.push_back({s->objectID(), globalAddress(kAudioStreamPropertyVirtualFormat)});
      changes.push_back({s->objectID(), globalAddress(kAudioStreamPropertyPhysicalFormat)});
    }
  }
}

OSStatus PlugIn::copyFromStorage(const std::string& key, CFPropertyListRef* out) {
  std::lock_guard<std::mutex> g(storageMutex_);
  auto it = storage_.find(key);
  *out = it == storage_.end() ? nullptr : CFRetain(it->second);
  return 0;
}

OSStatus PlugIn::writeToStorage(const std::string& key, CFPropertyListRef data) {
  if (!data) return kAudioHardwareIllegalOperationError;
  std::lock_guard<std::mutex> g(storageMutex_);
  CFRetain(data);
  auto [it, inserted] = storage_.emplace(key, data);
  if (!inserted) {
    CFRelease(it->second);
    it->second = data;
  }
  return 0;
}

OSStatus PlugIn::deleteFromStorage(const std::string& key) {
  std::lock_guard<std::mutex> g(storageMutex_);
  auto it = storage_.find(key);
  if (it != storage_.end()) {
    CFRelease(it->second);
    storage_.erase(it);
  }
  return 0;
}

PlugInObject::PlugInObject(PlugIn& plugIn, AudioObjectID localID, AudioObjectID globalID, AudioClassID classID,
                           AudioClassID baseClassID, AudioObjectID globalOwner)
    : AudioObject(globalID, classID, baseClassID, globalOwner), plugIn_(plugIn), localID_(localID) {}

std::string PlugInObject::describe() const {
  return (classID() == kAudioPlugInClassID ? "plug-in bundle=\"" + plugIn_.bundleID() + "\""
                                           : "plug-in object " + fourCC(classID())) +
         " local=" + std::to_string(localID_);
}

bool PlugInObject::hasProperty(const Address& a) const { return plugIn_.hasProperty(localID_, a); }
bool PlugInObject::isPropertySettable(const Address& a) const { return plugIn_.isPropertySettable(localID_, a); }
OSStatus PlugInObject::getProperty(const Address& a, const PropertyValue& q, PropertyValue& out) const {
  return plugIn_.getProperty(localID_, a, q, out);
}
OSStatus PlugInObject::setProperty(const Address& a, const PropertyValue& q, const PropertyValue& in,
                                   ChangeList& changes) {
  return plugIn_.setProperty(localID_, a, q, in, changes);
}

// ---------------------------------------------------------------------------
// Loading

namespace {

// Every plug-in ever initialised, kept for the life of the process: its
// driver holds a reference to the host interface inside it.
std::vector<std::unique_ptr<PlugIn>>& loadedPlugIns() {
  static std::vector<std::unique_ptr<PlugIn>> plugIns;
  return plugIns;
}

// The system object's list of plug-ins ('plg#'): those of this server state.
class PlugInListExtension : public SystemPropertyExtension {
 public:
  bool hasProperty(const Address& a) const override { return a.selector == kAudioHardwarePropertyPlugInList; }
  OSStatus getProperty(const Address&, const PropertyValue&, PropertyValue& out) const override {
    out = idList(plugInObjects);
    return 0;
  }
  std::vector<AudioObjectID> plugInObjects;
};

typedef void* (*PlugInFactory)(CFAllocatorRef, CFUUIDRef);

// Calls the factory and asks for the driver interface; the fault, or empty.
std::string createDriver(void* library, const BundleInfo& info, AudioServerPlugInDriverRef& driver) {
  void* symbol = dlsym(library, info.factory.c_str());
  if (!symbol) return "factory " + info.factory + " not found";
  auto factory = reinterpret_cast<PlugInFactory>(symbol);
  void* made = factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID);
  if (!made) return "factory " + info.factory + " made nothing";
  // What a factory returns is an IUnknown: a pointer to a table pointer.
  auto* unknown = static_cast<AudioServerPlugInDriverInterface**>(made);
  void* asked = nullptr;
  const HRESULT result =
      (*unknown)->QueryInterface(unknown, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &asked);
  (*unknown)->Release(unknown);
  if (result != S_OK || !asked) return "driver interface refused (" + std::to_string(result) + ")";
  driver = static_cast<AudioServerPlugInDriverRef>(asked);
  return {};
}

// Describes the plug-in's devices and publishes them with the plug-in
// object; the fault, or empty. Nothing is registered on a fault.
std::string publishObjects(ServerState& state, PlugIn& plugIn) {
  const AudioObjectPropertyAddress deviceList{kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal, 0};
  std::vector<AudioObjectID> locals;
  UInt32 size = 0;
  if (plugIn.table().GetPropertyDataSize(plugIn.driver(), kAudioObjectPlugInObject, 0, &deviceList, 0, nullptr,
                                         &size) == 0 &&
      size >= sizeof(AudioObjectID)) {
    locals.resize(size / sizeof(AudioObjectID));
    UInt32 written = 0;
    if (plugIn.table().GetPropertyData(plugIn.driver(), kAudioObjectPlugInObject, 0, &deviceList, 0, nullptr, size,
                                       &written, locals.data()) != 0)
      return "device list unreadable";
    locals.resize(written / sizeof(AudioObjectID));
  }

  const AudioObjectID plugInGlobal = state.newObjectID();
  plugIn.mapObject(kAudioObjectPlugInObject, plugInGlobal);
  std::vector<std::shared_ptr<PlugInDevice>> devices;
  std::vector<std::shared_ptr<AudioObject>> controls;
  for (AudioObjectID local : locals) {
    auto device = PlugInDevice::make(plugIn, local, controls);
    if (!device) return "device " + std::to_string(local) + " could not be described";
    devices.push_back(std::move(device));
  }

  state.addObject(std::make_shared<PlugInObject>(plugIn, kAudioObjectPlugInObject, plugInGlobal, kAudioPlugInClassID,
                                                 kAudioObjectClassID, kAudioObjectSystemObject));
  for (auto& control : controls) state.addObject(control);
  ChangeList ignored;  // before the first connection: nobody listens yet
  for (auto& device : devices) {
    state.addDevice(device, ignored);
    // With no default input yet, a plug-in device that offers itself as one
    // becomes it (defaults from a world file come first and stay).
    if (state.defaultInput == kAudioObjectUnknown &&
        plugIn.readU32(device->localID(), kAudioDevicePropertyDeviceCanBeDefaultDevice,
                       kAudioObjectPropertyScopeInput, 0) != 0)
      state.defaultInput = device->objectID();
  }
  return {};
}

}  // namespace

void setPlugInChangePublisher(std::function<void(const ChangeList&)> publisher) {
  std::lock_guard<std::mutex> g(gPublisherMutex);
  gPublisher = std::move(publisher);
}

int loadPlugIns(ServerState& state, const std::string& folder) {
  auto list = std::make_shared<PlugInListExtension>();
  state.system().addExtension(list);
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  } else {
    std::fprintf(stderr, "audio-server: plug-in folder %s cannot be read: %s\n", folder.c_str(), std::strerror(errno));
    return 0;
  }
  std::sort(names.begin(), names.end());

  int loaded = 0;
  for (const std::string& name : names) {
    const std::string bundle = folder + "/" + name;
    auto skip = [&](const std::string& why) {
      std::fprintf(stderr, "audio-server: plug-in %s skipped: %s\n", bundle.c_str(), why.c_str());
    };
    BundleInfo info;
    if (std::string fault = readBundleInfo(bundle, info); !fault.empty()) {
      skip(fault);
      continue;
    }
    const std::string binary = bundle + "/Contents/MacOS/" + info.executable;
    // Never closed: a driver lives as long as the server.
    void* library = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = dlerror();
      skip(why ? why : "cannot be loaded");
      continue;
    }
    AudioServerPlugInDriverRef driver = nullptr;
    if (std::string fault = createDriver(library, info, driver); !fault.empty()) {
      skip(fault);
      continue;
    }
    // Once initialised, a driver holds our host reference for good: a plug-in
    // is never destroyed, even when it is skipped after that point.
    auto plugIn = std::make_unique<PlugIn>(state, bundle, info.identifier, driver);
    if (OSStatus s = plugIn->table().Initialize(driver, plugIn->hostRef()); s != 0) {
      skip("Initialize failed: " + std::to_string(s));
      (void)plugIn.release();
      continue;
    }
    if (std::string fault = publishObjects(state, *plugIn); !fault.empty()) {
      skip(fault);
      (void)plugIn.release();
      continue;
    }
    std::fprintf(stderr, "audio-server: plug-in %s loaded (%s)\n", bundle.c_str(), info.identifier.c_str());
    list->plugInObjects.push_back(plugIn->toGlobal(kAudioObjectPlugInObject));
    loadedPlugIns().push_back(std::move(plugIn));
    ++loaded;
  }
  return loaded;
}

}  // namespace audioserver
