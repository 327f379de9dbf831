#pragma once
// The requests of audio-ctl: list objects and processes, add and remove
// simulated devices, record a device's output, inject audio into an input,
// and verbs registered by later subsystems.
#include "../../wire/WireMessage.h"
#include "state/ServerState.h"

namespace audioserver {

// How many of the server's devices one client process may have added and
// not yet removed. One process alone cannot fill the device table: every
// other client would then read hundreds of devices in each listing, and
// its own add-device would be refused.
constexpr size_t kMaxDevicesAddedByOneProcess = 8;

// Reads the request's fields from in and writes status and text to out; a
// text too large for the packet goes in a memfd left in replyFd (see
// wire/TextAttachment.h), which the caller sends with the reply and closes.
// False when the request is malformed.
bool handleControlRequest(ServerState& state, audiowire::MessageReader& in, audiowire::MessageWriter& out,
                          ChangeList& changes, int& replyFd);

}  // namespace audioserver
