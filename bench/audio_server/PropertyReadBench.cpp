// Round trip of one property read through a private audio server: the
// engine's unit of work for every device-directory call; beside it, a raw
// SOCK_SEQPACKET round trip to an echoing thread, the floor it is held to.
// The raw round trip is measured twice: to a thread of the same process, and
// to a child process, which is what a request to the server crosses (a
// switch of address space on every leg).
// Run: bench/audio_server/bench_audio_server_property_read (median of 10
// repetitions); for the figure under load, with two busy loops beside it.
#include "PrivateServer.h"

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CFSupport.h>
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

const char* kWorld = R"({"devices": [{"name": "Mic", "uid": "mic", "input": [1]}], "defaultInput": "mic"})";

PrivateServer& server() {
  static PrivateServer s;
  static bool started = s.start(kWorld);
  if (!started) std::abort();
  return s;
}

void BM_ReadDefaultInput(benchmark::State& state) {
  server();
  AudioObjectPropertyAddress a = {kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, 0};
  for (auto _ : state) {
    AudioObjectID id = 0;
    UInt32 size = sizeof id;
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &id) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_ReadDefaultInput)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

void BM_ReadDeviceName(benchmark::State& state) {
  server();
  AudioObjectPropertyAddress d = {kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, 0};
  AudioObjectID id = 0;
  UInt32 size = sizeof id;
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &d, 0, nullptr, &size, &id);
  AudioObjectPropertyAddress a = {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};
  for (auto _ : state) {
    CFStringRef name = nullptr;
    size = sizeof name;
    if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &name) != 0) state.SkipWithError("read failed");
    CFRelease(name);
  }
}
BENCHMARK(BM_ReadDeviceName)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

// Sends back every packet until the other end goes.
void echo(int fd) {
  char packet[64];
  for (ssize_t n; (n = recv(fd, packet, sizeof packet, 0)) > 0;) send(fd, packet, static_cast<size_t>(n), 0);
}

void roundTrips(benchmark::State& state, int fd) {
  char packet[32] = {1};
  for (auto _ : state) {
    if (send(fd, packet, sizeof packet, 0) != sizeof packet || recv(fd, packet, sizeof packet, 0) <= 0)
      state.SkipWithError("round trip failed");
  }
}

void BM_RawSeqpacketRoundTrip(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::thread echoing(echo, fds[1]);
  roundTrips(state, fds[0]);
  shutdown(fds[0], SHUT_RDWR);
  echoing.join();
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_RawSeqpacketRoundTrip)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

void BM_RawSeqpacketRoundTripToProcess(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    echo(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  if (child < 0) state.SkipWithError("fork failed");
  else roundTrips(state, fds[0]);
  close(fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
}
BENCHMARK(BM_RawSeqpacketRoundTripToProcess)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
