#pragma once
// The server's side of the client library's tap, aggregate and IO proc
// requests (client/CaptureRequests.h): named extension requests
// ("tap.create", "aggregate.create", "ioproc.start", ...) whose argument and
// answer are "key=value" lines, and the audio-ctl verbs "taps" and
// "capture-config". They make and destroy the capture objects (ProcessTap,
// AggregateDevice) in the registry, and everything a process made ends with
// its connection. Everything here runs with ServerState::mutex held.
#include "objects/ProcessTap.h"

#include <functional>
#include <memory>

namespace audioserver {

class ServerState;

// Makes the feed of a new tap; null refuses the tap. Set once at start (the
// PipeWire backend); without one, taps are fed by the server's own devices.
using TapFeedFactory = std::function<std::shared_ptr<TapFeed>(ServerState& state, const ProcessTap& tap)>;
void setTapFeedFactory(TapFeedFactory factory);

// Registers the requests and verbs; the state does so as it is made, before
// the server accepts connections.
void installSystemCapture(ServerState& state);

// A client process has gone: destroys its aggregates and taps.
void releaseCaptureObjects(ServerState& state, AudioObjectID process, ChangeList& changes);

}  // namespace audioserver
