#pragma once
// What a process tap listens to: which processes' output it mixes, in how
// many channels, whether the tapped audio still reaches the hardware, and
// whether other processes can see the tap.
//
// Stands in for the platform's Objective-C description class: the same
// properties under the same names, as a small value class. A description
// gets a fresh random UUID when it is made; the UUID's text form is how an
// aggregate device's tap list refers to the tap built from it.
//
// Threading: a description is a plain value; use it from one thread at a time.
#include <CoreAudio/AudioHardwareBase.h>
#include <CoreFoundation/CFSupport.h>
#include <CoreFoundation/CoreFoundation.h>

#include <string>
#include <utility>
#include <vector>

// Documented values of the platform's mute behaviours.
enum CATapMuteBehavior : long {
  CATapUnmuted = 0,          // the tapped audio also plays on the hardware
  CATapMuted = 1,            // the tapped audio never reaches the hardware
  CATapMutedWhenTapped = 2,  // the audio is kept off the hardware only while the tap is read
};

class CATapDescription {
 public:
  // A stereo tap on the output of every process except the listed process
  // objects (as found through kAudioHardwarePropertyTranslatePIDToProcessObject).
  static CATapDescription stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes) {
    CATapDescription description;
    description.processes = std::move(processes);
    description.isExclusive = true;
    description.isMono = false;
    return description;
  }

  // A stereo tap on the output of exactly the listed process objects.
  static CATapDescription stereoMixdownOfProcesses(std::vector<AudioObjectID> processes) {
    CATapDescription description;
    description.processes = std::move(processes);
    description.isExclusive = false;
    description.isMono = false;
    return description;
  }

  CATapDescription(CATapDescription&&) noexcept = default;
  CATapDescription& operator=(CATapDescription&&) noexcept = default;

  // The description's identity, fixed at creation. Never null unless the
  // reference-counted values library failed to allocate.
  CFUUIDRef UUID() const { return uuid_.get(); }
  // The UUID in its canonical upper-case text form ("68753A44-4D6F-...").
  std::string UUIDString() const {
    CFOwned<CFStringRef> text(uuid_ ? CFUUIDCreateString(kCFAllocatorDefault, uuid_.get()) : nullptr);
    return cfStringToUtf8(text.get());
  }

  std::string name;
  // Process objects that the tap includes, or with isExclusive the ones it leaves out.
  std::vector<AudioObjectID> processes;
  bool isExclusive = false;
  bool isMono = false;
  bool isPrivate = false;
  CATapMuteBehavior muteBehavior = CATapUnmuted;

 private:
  CATapDescription() : uuid_(CFUUIDCreate(kCFAllocatorDefault)) {}
  CFOwned<CFUUIDRef> uuid_;
};
