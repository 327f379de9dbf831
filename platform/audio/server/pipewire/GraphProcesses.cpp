#include "GraphProcesses.h"

#include "state/ServerState.h"

#include <fstream>
#include <set>

namespace audioserver {

namespace {

// The process objects made here (by object ID). Guarded by ServerState::mutex.
std::map<pid_t, AudioObjectID> gMade;

std::string commandOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

void applyGraphProcesses(ServerState& state, const std::map<pid_t, int>& processes, ChangeList& changes) {
  for (auto it = gMade.begin(); it != gMade.end();) {
    if (processes.count(it->first) == 0) {
      state.removeProcess(it->second, changes);
      it = gMade.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [pid, outputs] : processes) {
    if (pid <= 0) continue;
    std::shared_ptr<ProcessObject> object;
    for (const auto& p : state.processes())
      if (p->pid() == pid) object = p;
    if (!object) {
      object = state.addProcess(pid, commandOf(pid), changes);
      gMade[pid] = object->objectID();
    }
    // A connected client counts its own streams through the server.
    if (gMade.count(pid) != 0) object->runningOutputStreams = outputs;
  }
}

}  // namespace audioserver
