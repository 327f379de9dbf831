// A seat's input method of the tests' own, made of the daemon's InputMethod.
//
//   input_method_peer hold     takes the seat's input method before the
//                              daemon does (the part fcitx5 plays for users),
//                              prints "READY <state>" and then every state it
//                              enters, until SIGTERM
//   input_method_peer commit   waits up to 10 s for an active text input,
//                              commits standard input into it and prints
//                              "taken", "lost" or "timeout"
//
// States: inactive, active, unavailable, absent.
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "InputMethod.h"

namespace {

using desktop::InputMethod;

// Connects to the Wayland display, hands the announced globals to the daemon's InputMethod and
// then either holds the input method or commits text through it. The listener fills this struct
// during the first roundtrip, so the method is started only after that; a second roundtrip lets
// the replies to the start arrive. From then on the state changes only while pump dispatches
// events, and both modes alternate between pumping and looking at the state.
struct Peer {
  wl_display* display = nullptr;
  wl_seat* seat = nullptr;
  InputMethod method;
};

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* peer = static_cast<Peer*>(data);
  // A global that the method accepts needs no more handling. Of the others only the first seat is
  // bound, and later seats are ignored.
  if (peer->method.offer(registry, name, interface, version)) return;
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !peer->seat) {
    peer->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  }
}

// Nothing to do, but libwayland aborts if an event arrives for a listener entry that is null.
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

const char* nameOf(InputMethod::State state) {
  switch (state) {
    case InputMethod::State::absent: return "absent";
    case InputMethod::State::asking: return "asking";
    case InputMethod::State::inactive: return "inactive";
    case InputMethod::State::active: return "active";
    case InputMethod::State::unavailable: return "unavailable";
  }
  return "?";
}

// The monotonic clock keeps the deadlines right when the wall clock is changed.
std::int64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

volatile sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

// Dispatches events for up to timeoutMs; false when the display is gone.
bool pump(wl_display* display, int timeoutMs) {
  while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
  // Requests still in the buffer must go out before the wait, or the compositor could not answer
  // them. Preparing to read fails while events are queued, which is why the queue is emptied
  // first.
  wl_display_flush(display);
  pollfd p{wl_display_get_fd(display), POLLIN, 0};
  if (poll(&p, 1, timeoutMs) > 0) {
    if (wl_display_read_events(display) < 0) return false;
  } else {
    // A prepared read must end in either a read or a cancel. This branch covers the timeout and
    // also a poll interrupted by a signal, so SIGTERM cuts the wait short.
    wl_display_cancel_read(display);
  }
  return wl_display_dispatch_pending(display) >= 0;
}

std::string readAllStdin() {
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = read(STDIN_FILENO, buf, sizeof(buf))) > 0) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "hold" && mode != "commit") {
    std::fprintf(stderr, "usage: input_method_peer hold|commit\n");
    return 2;
  }
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  Peer peer;
  peer.display = wl_display_connect(nullptr);
  if (!peer.display) {
    std::fprintf(stderr, "no Wayland display\n");
    return 1;
  }
  static const wl_registry_listener listener = {&onGlobal, &onGlobalRemove};
  wl_registry* registry = wl_display_get_registry(peer.display);
  wl_registry_add_listener(registry, &listener, &peer);
  wl_display_roundtrip(peer.display);
  peer.method.start(peer.display, peer.seat);
  wl_display_roundtrip(peer.display);

  if (mode == "hold") {
    InputMethod::State shown = peer.method.state();
    std::printf("READY %s\n", nameOf(shown));
    // Output to a pipe is buffered in blocks, so without the flush a waiting test would not see
    // the line.
    std::fflush(stdout);
    // A signal that lands just before poll starts does not interrupt it; the 200 ms limit bounds
    // how long it can go unnoticed.
    while (!stopping && pump(peer.display, 200)) {
      if (peer.method.state() != shown) {
        shown = peer.method.state();
        std::printf("%s\n", nameOf(shown));
        std::fflush(stdout);
      }
    }
    return 0;
  }

  std::string text = readAllStdin();
  // The clock starts after standard input has ended, so a slow writer does not use up the 10
  // seconds.
  std::int64_t deadline = nowMs() + 10000;
  while (peer.method.state() != InputMethod::State::active &&
         peer.method.state() != InputMethod::State::unavailable && nowMs() < deadline) {
    if (!pump(peer.display, 50)) return 1;
  }
  // Also reached when the wait ran out or the method became unavailable; a refused commit then
  // reports the state.
  if (!peer.method.commitText(text)) {
    std::printf("not served (%s)\n", nameOf(peer.method.state()));
    return 1;
  }
  std::int64_t started = nowMs();
  // If the commit is still only sent after 3 seconds, the result is printed as "timeout" and the
  // exit status is 1.
  while (peer.method.commitState() == InputMethod::Commit::sent && nowMs() < started + 3000) {
    if (!pump(peer.display, 50)) return 1;
  }
  InputMethod::Commit commit = peer.method.commitState();
  std::printf("%s\n", commit == InputMethod::Commit::taken ? "taken"
                      : commit == InputMethod::Commit::lost ? "lost"
                                                            : "timeout");
  return commit == InputMethod::Commit::taken ? 0 : 1;
}
