#include "HubShutdown.h"

#include "HubHttp.h"
#include "HubSecret.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// What the worker and the waiting main thread share. The worker may finish
// after the main thread has stopped waiting; the shared ownership keeps this
// alive for it, and its signal then reaches nobody.
struct Completion {
  std::mutex mutex;
  std::condition_variable signalled;
  bool done = false;
};

}  // namespace

std::string shutdownAddress(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/api/shutdown";
}

bool postShutdownRequest(std::uint16_t port, std::chrono::milliseconds timeout, std::string_view secret) {
  std::string request = "POST /api/shutdown HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!secret.empty()) request += "Cookie: " + std::string(kHubSecretCookie) + "=" + std::string(secret) + "\r\n";
  request += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  // The secret goes only over a connection that reaches this user's program.
  return exchangeWithHub(port, request, timeout, false, true).has_value();
}

ShutdownOutcome shutdownHub(std::optional<HubProcess>& serverProcess, std::uint16_t port, std::string_view secret,
                            FileHandle& logFileHandle, const ShutdownTimings& timings) {
  ShutdownOutcome outcome;
  if (serverProcess && serverProcess->isRunning()) {
    outcome.requestSent = true;
    auto completion = std::make_shared<Completion>();
    // The thread may outlive this call, so it owns copies of all it uses; the secret arrives as a
    // view and becomes a string here.
    std::thread([completion, port, secret = std::string(secret), timeout = timings.requestTimeout] {
      postShutdownRequest(port, timeout, secret);
      {
        std::lock_guard<std::mutex> lock(completion->mutex);
        completion->done = true;
      }
      completion->signalled.notify_all();
    }).detach();
    {
      std::unique_lock<std::mutex> lock(completion->mutex);
      // The predicate covers a worker that finished before the wait began as well as spurious
      // wakeups. A timeout is not treated apart: polling follows either way.
      completion->signalled.wait_for(lock, timings.requestTimeout, [&] { return completion->done; });
    }

    // The exit wait starts only now, so the defaults add up to 700 + 800 ms, with a poll about
    // every 40 ms.
    const Clock::time_point deadline = Clock::now() + timings.exitWait;
    while (serverProcess->isRunning() && Clock::now() < deadline) std::this_thread::sleep_for(timings.pollInterval);
    // Asked once more because the child may have exited during the last sleep.
    if (serverProcess->isRunning()) {
      serverProcess->terminate();
      outcome.terminated = true;
    }
  }
  logFileHandle.close();
  return outcome;
}
