#pragma once
// One client's audio stream on one device: the shared ring that carries it
// across the process boundary, in the device's format for that direction.
// Made by the connection (StreamOpen), attached to the device's DeviceIO, and
// detached and destroyed when the client closes it or goes away.
#include "../../wire/SharedRing.h"
#include "objects/ProcessObject.h"

#include <CoreAudio/AudioHardwareBase.h>

#include <memory>

namespace audioserver {

struct ClientStream {
  uint32_t streamID = 0;
  AudioObjectID deviceID = kAudioObjectUnknown;
  bool isInput = false;
  std::shared_ptr<ProcessObject> process;
  audiowire::SharedRing ring;
};

}  // namespace audioserver
