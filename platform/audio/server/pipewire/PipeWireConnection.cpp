/*
 * Opens a connection to PipeWire and reports success only once the other side has answered.
 * connectPipeWire builds loop, context and core in that order, then sends a sync and waits for its
 * reply, an error or the deadline. On failure it takes down what it built and leaves a text in
 * error; on success the caller owns all three and gets the loop running and unlocked.
 */
#include "PipeWireConnection.h"

#include <cerrno>
#include <cstring>

namespace audioserver {

namespace {

// Shared between the waiting caller and the loop thread's callbacks, under the loop lock.
struct FirstAnswer {
  pw_thread_loop* loop = nullptr;
  int seq = -1;
  bool done = false;
  int error = 0;
  std::string message;
};

// Copes with a half-built connection. Must be called without the loop lock, as stopping joins the
// loop thread; the loop itself goes last because core and context depend on it.
void teardown(PipeWireConnection& c) {
  if (c.loop != nullptr) pw_thread_loop_stop(c.loop);
  if (c.core != nullptr) pw_core_disconnect(c.core);
  if (c.context != nullptr) pw_context_destroy(c.context);
  if (c.loop != nullptr) pw_thread_loop_destroy(c.loop);
  c = {};
}

}  // namespace

// Null properties select the default instance. The context takes ownership of the properties.
pw_core* connectCore(pw_context* context, const std::string& remote) {
  pw_properties* props = remote.empty() ? nullptr : pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(), nullptr);
  return pw_context_connect(context, props, 0);
}

bool connectPipeWire(const std::string& remote, int timeoutMs, PipeWireConnection& out, std::string& error) {
  pw_init(nullptr, nullptr);
  PipeWireConnection c;
  c.loop = pw_thread_loop_new("pipewire", nullptr);
  if (c.loop == nullptr) {
    error = std::string("no loop: ") + std::strerror(errno);
    return false;
  }
  // The real-time client configuration: the data thread, where the streams'
  // process callbacks (and the published devices' cycles) run, gets the
  // real-time priority PipeWire's own players and recorders get.
  c.context = pw_context_new(pw_thread_loop_get_loop(c.loop),
                             pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (c.context == nullptr || pw_thread_loop_start(c.loop) < 0) {
    error = std::string("no context: ") + std::strerror(errno);
    teardown(c);
    return false;
  }
  pw_thread_loop_lock(c.loop);
  c.core = connectCore(c.context, remote);
  if (c.core == nullptr) {
    error = std::string("cannot connect: ") + std::strerror(errno);
    pw_thread_loop_unlock(c.loop);
    teardown(c);
    return false;
  }
  FirstAnswer answer;
  answer.loop = c.loop;
  static const pw_core_events events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = [](void* data, uint32_t id, int seq) {
      auto* a = static_cast<FirstAnswer*>(data);
      if (id == PW_ID_CORE && seq == a->seq) a->done = true;
      pw_thread_loop_signal(a->loop, false);
    };
    e.error = [](void* data, uint32_t id, int, int res, const char* message) {
      auto* a = static_cast<FirstAnswer*>(data);
      if (id != PW_ID_CORE) return;
      a->error = res;
      a->message = message ? message : "";
      pw_thread_loop_signal(a->loop, false);
    };
    return e;
  }();
  spa_hook listener{};
  pw_core_add_listener(c.core, &listener, &events, &answer);
  // Creating the core doesn't yet prove that anyone answers; the reply to this sync does.
  answer.seq = pw_core_sync(c.core, PW_ID_CORE, 0);
  timespec deadline{};
  pw_thread_loop_get_time(c.loop, &deadline, static_cast<int64_t>(timeoutMs) * SPA_NSEC_PER_MSEC);
  while (!answer.done && answer.error == 0)
    if (pw_thread_loop_timed_wait_full(c.loop, &deadline) != 0) break;
  // Listener and answer are on this stack, so the hook comes off before the lock is released.
  spa_hook_remove(&listener);
  pw_thread_loop_unlock(c.loop);
  // Neither done nor an error means the deadline passed. PipeWire reports errors as negative errno
  // values, hence the sign change for strerror.
  if (!answer.done) {
    error = answer.error != 0 ? std::string("refused: ") + std::strerror(-answer.error) + " " + answer.message
                              : std::string("no answer");
    teardown(c);
    return false;
  }
  out = c;
  return true;
}

}  // namespace audioserver
