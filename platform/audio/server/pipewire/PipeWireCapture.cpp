#include "PipeWireCapture.h"

#include "CaptureGraph.h"
#include "PipeWireTap.h"
#include "state/CaptureRequests.h"
#include "state/ServerState.h"

namespace audioserver {

namespace {

// Alive for the rest of the process: taps may be destroyed up to its end.
StateUpdater* gUpdater = nullptr;
CaptureGraph* gGraph = nullptr;

}  // namespace

void startPipeWireCapture(ServerState& state, pw_thread_loop* loop, pw_core* core, const std::string& remote,
                          StateUpdater::Publisher publish) {
  gUpdater = new StateUpdater(state, std::move(publish));
  gGraph = new CaptureGraph(loop, core, remote, *gUpdater);
  setTapFeedFactory([](ServerState& s, const ProcessTap& tap) -> std::shared_ptr<TapFeed> {
    // The description names process objects; the graph knows processes by PID.
    std::vector<pid_t> pids;
    for (AudioObjectID id : tap.fields().processes)
      if (auto process = std::dynamic_pointer_cast<ProcessObject>(s.findObject(id))) pids.push_back(process->pid());
    return gGraph->makeTap(tap.objectID(), tap.fields(), std::move(pids));
  });
}

void pipeWireCaptureCoreChanged(pw_core* core) {
  if (gGraph != nullptr) gGraph->coreChanged(core);
}

void stopPipeWireCapture(int timeoutMs) {
  if (gGraph != nullptr) gGraph->releaseAll(timeoutMs);
}

}  // namespace audioserver
