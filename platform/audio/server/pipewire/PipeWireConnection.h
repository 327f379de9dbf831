#pragma once
// The server's one connection to a PipeWire instance: a pw_thread_loop (the
// loop thread that owns every PipeWire object of the server), its context
// and core.
#include <pipewire/pipewire.h>

#include <string>

namespace audioserver {

struct PipeWireConnection {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
};

// Connects to the instance named remote (empty: PIPEWIRE_REMOTE or the
// default) and waits for its first answer (at most timeoutMs). On failure
// returns false with the cause in error and nothing left running.
bool connectPipeWire(const std::string& remote, int timeoutMs, PipeWireConnection& out, std::string& error);

// Loop locked: a new core on the context for the instance named remote (as
// above); null, with errno set, when nothing answers there.
pw_core* connectCore(pw_context* context, const std::string& remote);

}  // namespace audioserver
