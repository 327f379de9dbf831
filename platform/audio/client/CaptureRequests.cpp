#include "CaptureRequests.h"

#include <CoreAudio/AudioHardwareBase.h>

#include "ServerLink.h"

#include <unistd.h>

namespace audioclient {

OSStatus captureRequest(const std::string& verb, const std::string& argument, std::string& answer) {
  audiowire::MessageWriter w(audiowire::MessageType::ControlExtension, nextRequestID());
  w.putString(verb);
  w.putString(argument);
  Reply reply;
  if (!serverRequest(w, reply)) return kAudioHardwareNotRunningError;
  if (reply.fd >= 0) close(reply.fd);
  audiowire::MessageReader r(reply.bytes.data(), reply.bytes.size());
  const OSStatus status = r.getI32();
  std::string text = r.getString();
  if (!r.ok()) return kAudioHardwareUnspecifiedError;
  answer = std::move(text);
  return status;
}

std::string lineValue(const std::string& lines, const std::string& key) {
  const std::string prefix = key + "=";
  size_t pos = 0;
  while (pos < lines.size()) {
    size_t end = lines.find('\n', pos);
    if (end == std::string::npos) end = lines.size();
    if (lines.compare(pos, prefix.size(), prefix) == 0) return lines.substr(pos + prefix.size(), end - pos - prefix.size());
    pos = end + 1;
  }
  return {};
}

}  // namespace audioclient
