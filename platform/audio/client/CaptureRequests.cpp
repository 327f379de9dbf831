/*
 * Sends a verb and its argument to the server as one extension message and unpacks the status and
 * text that come back. Object creation builds on that exchange and adds only the parsing of the
 * new ID.
 */
#include "CaptureRequests.h"

#include <CoreAudio/AudioHardwareBase.h>

#include "../wire/TextAttachment.h"
#include "ServerLink.h"

#include <unistd.h>

#include <cstdlib>

namespace audioclient {

OSStatus captureRequest(const std::string& verb, const std::string& argument, std::string& answer) {
  audiowire::MessageWriter w(audiowire::MessageType::ControlExtension, nextRequestID());
  w.putString(verb);
  w.putString(argument);
  Reply reply;
  if (!serverRequest(w, reply)) return kAudioHardwareNotRunningError;
  audiowire::MessageReader r(reply.bytes.data(), reply.bytes.size());
  const OSStatus status = r.getI32();
  // Inline text and a descriptor exclude each other: a reply that carries both is rejected below.
  std::string text = r.getString();
  // A long answer comes in an attached memfd.
  const bool readable = reply.fd < 0 || (text.empty() && audiowire::readTextAttachment(reply.fd, text));
  if (reply.fd >= 0) close(reply.fd);
  if (!r.ok() || !readable) return kAudioHardwareUnspecifiedError;
  answer = std::move(text);
  return status;
}


OSStatus captureCreateRequest(const std::string& verb, const std::string& argument, UInt32* outID) {
  std::string answer;
  const OSStatus status = captureRequest(verb, argument, answer);
  if (status != 0) return status;
  // strtoul gives 0 for text without leading digits, so "id=42" yields 42, while "id=x" ends in
  // the error with outID unwritten.
  const auto id = static_cast<UInt32>(std::strtoul(lineValue(answer, "id").c_str(), nullptr, 10));
  if (id == 0) return kAudioHardwareUnspecifiedError;
  *outID = id;
  return 0;
}

}  // namespace audioclient
