// Round trip of one property read through a private audio server: the
// engine's unit of work for every device-directory call.
// Run: bench/audio_server/bench_audio_server_property_read (median of 10 repetitions).
#include "../../tests/audio_server/PrivateServer.h"

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CFSupport.h>
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
