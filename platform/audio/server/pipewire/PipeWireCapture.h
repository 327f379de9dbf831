#pragma once
// Process taps over a PipeWire graph: once the server is connected to
// PipeWire, every tap a client makes is fed from the graph (PipeWireTap)
// instead of the server's own device cycles, and the graph's processes get
// process objects.
#include "StateUpdater.h"

#include <pipewire/pipewire.h>

#include <string>

namespace audioserver {

class ServerState;

// Call once at start, before the server accepts connections. remote names
// the instance as the server was given it (empty: the default); publish
// hands changes made outside a request to the subscribed connections.
void startPipeWireCapture(ServerState& state, pw_thread_loop* loop, pw_core* core, const std::string& remote,
                          StateUpdater::Publisher publish);

// Graph lock held: the server's connection to PipeWire was lost (core null)
// or made again; taps follow (see CaptureGraph::coreChanged).
void pipeWireCaptureCoreChanged(pw_core* core);

// The server is stopping: every stream a tap moved goes back to its previous
// target and PipeWire has the changes when this returns (at most timeoutMs).
void stopPipeWireCapture(int timeoutMs);

}  // namespace audioserver
