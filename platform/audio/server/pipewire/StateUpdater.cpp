/*
 * Runs posted jobs one at a time, in posting order, on a single worker thread. The queue lock is
 * dropped before a job takes ServerState::mutex, so post() never waits for a running job.
 */
#include "StateUpdater.h"

#include "state/ServerState.h"

namespace audioserver {

StateUpdater::StateUpdater(ServerState& state, Publisher publish)
    : state_(state), publish_(std::move(publish)), thread_([this] { run(); }) {}

StateUpdater::~StateUpdater() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void StateUpdater::post(Job job) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void StateUpdater::run() {
  pthread_setname_np(pthread_self(), "pw-state");
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> g(mutex_);
      wake_.wait(g, [this] { return stopping_ || !jobs_.empty(); });
      // Tested after the wait instead of stopping_, so jobs still queued at destruction run before
      // the thread ends.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    ChangeList changes;
    {
      std::lock_guard<std::mutex> g(state_.mutex);
      job(state_, changes);
    }
    if (!changes.empty() && publish_) publish_(changes);
  }
}

}  // namespace audioserver
