#pragma once
// Changes to the server's objects that the PipeWire graph causes (process
// objects of the graph's processes, an aggregate following the graph's
// rate), run on a thread of their own.
//
// Why a thread: the graph's loop thread must never wait for
// ServerState::mutex, because connection threads take the loop lock while
// holding it (lock order: ServerState::mutex -> loop lock). The loop thread
// posts a job and goes on; the updater runs it with ServerState::mutex held
// and publishes the changes it recorded after releasing the lock.
#include "objects/AudioObject.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace audioserver {

class ServerState;

class StateUpdater {
 public:
  using Job = std::function<void(ServerState& state, ChangeList& changes)>;
  using Publisher = std::function<void(const ChangeList& changes)>;

  StateUpdater(ServerState& state, Publisher publish);
  ~StateUpdater();
  StateUpdater(const StateUpdater&) = delete;
  StateUpdater& operator=(const StateUpdater&) = delete;

  // Any thread; never blocks on ServerState::mutex.
  void post(Job job);

 private:
  void run();

  ServerState& state_;
  Publisher publish_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace audioserver
