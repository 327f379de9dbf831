#include "ClientAudioStream.h"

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
    if (reply.fd >= 0) ::close(reply.fd);
    return r.ok() ? status : kAudioHardwareUnspecifiedError;
  }
  uint32_t id = r.getU32();
  deviceID_ = r.getU32();
  rate_ = r.getF64();
  channels_ = r.getU32();
  cycleFrames_ = r.getU32();
  if (!r.ok() || !ring_.attach(reply.fd) || ring_.channels() != channels_) return kAudioHardwareUnspecifiedError;
  streamID_ = id;
  return 0;
}

void ClientAudioStream::close() {
  if (streamID_ == 0) return;
  MessageWriter w(MessageType::StreamClose, nextRequestID());
  w.putU32(streamID_);
  Reply reply;
  if (serverRequest(w, reply) && reply.fd >= 0) ::close(reply.fd);
  streamID_ = 0;
}

}  // namespace audioclient
