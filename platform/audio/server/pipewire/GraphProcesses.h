#pragma once
// Process objects standing for the PipeWire graph's processes, so that
// 'id2p' translates a player's PID as it does for the server's own clients
// and a tap can leave that process out. One per PID that plays or records a
// stream in the graph, unless a connected client of the server already
// stands for that PID; it goes when the process's last stream ends.
#include "objects/AudioObject.h"

#include <sys/types.h>

#include <map>

namespace audioserver {

class ServerState;

// processes: PID -> number of output streams it plays (for 'piro').
// ServerState::mutex held (the StateUpdater's thread).
void applyGraphProcesses(ServerState& state, const std::map<pid_t, int>& processes, ChangeList& changes);

}  // namespace audioserver
