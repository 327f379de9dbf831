#pragma once
// Requests of the client library's tap, aggregate and IO proc calls. They
// travel as named extension requests ("tap.create", "aggregate.create", ...)
// whose argument and answer are "key=value" lines; the server's handlers are
// in server/state/CaptureRequests.cpp. The server knows
// the caller from the connection, so everything made is owned by this
// process and dies with its connection.
#include <MacTypes.h>

#include "../wire/KeyValueLines.h"

#include <string>

namespace audioclient {

// Sends the request; kAudioHardwareNotRunningError when the server cannot be
// reached. On status 0 `answer` holds the reply text.
OSStatus captureRequest(const std::string& verb, const std::string& argument, std::string& answer);

// A request that makes an object: on success `outID` is the "id=" of the
// answer; an answer without an object is kAudioHardwareUnspecifiedError.
OSStatus captureCreateRequest(const std::string& verb, const std::string& argument, UInt32* outID);

using audiowire::lineValue;

}  // namespace audioclient
