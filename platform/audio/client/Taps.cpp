// AudioHardwareCreateProcessTap / AudioHardwareDestroyProcessTap.
#include <CoreAudio/AudioHardwareTapping.h>

#include "CaptureRequests.h"

#include <cstdlib>

using audioclient::captureRequest;

OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* outTapID) {
  // Set before the checks, so an early failure leaves the caller with kAudioObjectUnknown and not
  // an old ID.
  if (outTapID) *outTapID = kAudioObjectUnknown;
  if (description == nullptr || outTapID == nullptr) return kAudioHardwareIllegalOperationError;
  // The request is line based: a name with a line break cannot be sent.
  if (description->name.find('\n') != std::string::npos) return kAudioHardwareIllegalOperationError;
  std::string processes;
  // Object IDs 12 and 15 become "12,15"; an empty list leaves the value empty.
  for (AudioObjectID p : description->processes) processes += (processes.empty() ? "" : ",") + std::to_string(p);
  // One key=value pair per line, the last line ended too. Flags go as 1 or 0, muteBehavior as its
  // decimal number.
  const std::string argument = "name=" + description->name + "\nuuid=" + description->UUIDString() +
                               "\nprocesses=" + processes + "\nexclusive=" + (description->isExclusive ? "1" : "0") +
                               "\nmono=" + (description->isMono ? "1" : "0") +
                               "\nprivate=" + (description->isPrivate ? "1" : "0") +
                               "\nmute=" + std::to_string(static_cast<long>(description->muteBehavior)) + "\n";
  return audioclient::captureCreateRequest("tap.create", argument, outTapID);
}

// Only the status reaches the caller; the answer text is dropped.
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
  std::string answer;
  return captureRequest("tap.destroy", std::to_string(tapID), answer);
}
