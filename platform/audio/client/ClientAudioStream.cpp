/*
 * Opens and closes one stream on the server and adopts the shared ring that comes with the reply.
 * Opening first drops a stream already held, then reads the reply in wire order, attaches the ring
 * and accepts the result only if numbers and ring agree. A nonzero stream ID alone marks the
 * stream as open, so it is stored last.
 */
#include "ClientAudioStream.h"

#include "../wire/DeviceLimits.h"
#include "ServerLink.h"

#include <unistd.h>

namespace audioclient {

using audiowire::MessageReader;
using audiowire::MessageType;
using audiowire::MessageWriter;

OSStatus ClientAudioStream::open(AudioObjectID device, bool isInput) {
  close();
  MessageWriter w(MessageType::StreamOpen, nextRequestID());
  w.putU32(device);
  w.putU32(isInput ? 1 : 0);
  Reply reply;
  if (!serverRequest(w, reply)) return kAudioHardwareNotRunningError;
  MessageReader r(reply.bytes.data(), reply.bytes.size());
  OSStatus status = r.getI32();
  if (!r.ok() || status != 0) {
    // The ring has not taken the descriptor on this path, so it must be closed here.
    if (reply.fd >= 0) ::close(reply.fd);
    return r.ok() ? status : kAudioHardwareUnspecifiedError;
  }
  uint32_t id = r.getU32();
  deviceID_ = r.getU32();
  rate_ = r.getF64();
  channels_ = r.getU32();
  cycleFrames_ = r.getU32();
  // attach() takes the descriptor, also when it fails. Nothing the server
  // said is used before it is checked: buffers are sized from these.
  const bool attached = ring_.attach(reply.fd);
  if (!r.ok() || !attached || !streamReplyFits(id, deviceID_, rate_, channels_, cycleFrames_, ring_)) {
    if (r.ok() && id != 0) {
      // Adopting the rejected ID for a moment lets close() send StreamClose for it, so the server
      // does not keep a stream nobody uses.
      streamID_ = id;
      close();
    }
    return kAudioHardwareUnspecifiedError;
  }
  streamID_ = id;
  return 0;
}

bool streamReplyFits(uint32_t streamID, AudioObjectID device, double rate, UInt32 channels, UInt32 cycleFrames,
                     const audiowire::SharedRing& ring) {
  // For example, 2 channels with a 512-frame cycle need a 2-channel ring of at least 512 frames.
  return streamID != 0 && device != kAudioObjectUnknown && audiowire::cycleFits(cycleFrames, rate) &&
         channels > 0 && channels <= audiowire::kMaxDeviceChannels && ring.channels() == channels &&
         ring.capacityFrames() >= cycleFrames && audiowire::deviceRateFits(ring.deviceRate());
}

void ClientAudioStream::close() {
  if (streamID_ == 0) return;
  MessageWriter w(MessageType::StreamClose, nextRequestID());
  w.putU32(streamID_);
  Reply reply;
  if (serverRequest(w, reply) && reply.fd >= 0) ::close(reply.fd);
  // Cleared even when the request failed, so a later close() or the destructor sends nothing more.
  streamID_ = 0;
}

}  // namespace audioclient
