#pragma once
// The client side of one audio stream on a device: asks the server to open
// it, maps the ring that comes with the reply, and closes it.
#include "../wire/SharedRing.h"

#include <CoreAudio/AudioHardwareBase.h>

namespace audioclient {

class ClientAudioStream {
 public:
  ~ClientAudioStream() { close(); }
  // device 0 means the default device of that direction.
  OSStatus open(AudioObjectID device, bool isInput);
  void close();
  bool isOpen() const { return streamID_ != 0; }
  audiowire::SharedRing& ring() { return ring_; }
  AudioObjectID deviceID() const { return deviceID_; }
  double deviceRate() const { return rate_; }
  UInt32 channels() const { return channels_; }
  UInt32 cycleFrames() const { return cycleFrames_; }

 private:
  audiowire::SharedRing ring_;
  uint32_t streamID_ = 0;
  AudioObjectID deviceID_ = 0;
  double rate_ = 0;
  UInt32 channels_ = 0;
  UInt32 cycleFrames_ = 0;
};

// Whether a stream-open reply and the ring that came with it describe a
// stream this client can run: a real stream and device, a rate and cycle
// within the device limits, the channels the ring holds, and a ring that
// holds a whole cycle.
bool streamReplyFits(uint32_t streamID, AudioObjectID device, double rate, UInt32 channels, UInt32 cycleFrames,
                     const audiowire::SharedRing& ring);

}  // namespace audioclient
