/*
 * Publishes a client process's PID, command and playing state as properties, leaving the common
 * ones to AudioObject.
 */
#include "ProcessObject.h"

namespace audioserver {

ProcessObject::ProcessObject(AudioObjectID id, pid_t pid, std::string command)
    : AudioObject(id, kAudioProcessClassID, kAudioObjectClassID, kAudioObjectSystemObject),
      pid_(pid),
      command_(std::move(command)) {}

std::string ProcessObject::describe() const {
  return "process pid=" + std::to_string(pid_) + " command=" + command_ +
         (runningOutputStreams.load() > 0 ? " playing" : "");
}

bool ProcessObject::hasProperty(const Address& a) const {
  switch (a.selector) {
    case kAudioProcessPropertyPID:
    case kAudioProcessPropertyBundleID:
    case kAudioProcessPropertyIsRunningOutput:
      return true;
    default:
      return AudioObject::hasProperty(a);
  }
}

OSStatus ProcessObject::getProperty(const Address& a, const PropertyValue& q, PropertyValue& out) const {
  switch (a.selector) {
    case kAudioProcessPropertyPID: out = PropertyValue::of<SInt32>(pid_); return 0;
    // The stored command string is what clients receive as the bundle ID; no bundle lookup takes
    // place.
    case kAudioProcessPropertyBundleID: out = PropertyValue::text(command_); return 0;
    // The atomic count is reduced to a flag, so three open streams read as 1 and none as 0;
    // describe applies the same test.
    case kAudioProcessPropertyIsRunningOutput: out = PropertyValue::of<UInt32>(runningOutputStreams.load() > 0); return 0;
    default: return AudioObject::getProperty(a, q, out);
  }
}

}  // namespace audioserver
