// One 512-frame write-mix plus read-input through Orvane_DoIOOperation, as the
// server's IO thread runs them each cycle. Goal: at most 2 us per cycle.
#include "DriverInterface.h"
#include "DriverState.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Calls the driver straight through its table on one thread, so the figure holds the cost of the
// copies and an uncontended ring lock, without a server round trip.
void BM_WriteMixThenReadInput(benchmark::State& state) {
  const UInt32 frames = static_cast<UInt32>(state.range(0));
  const Float32 volume = static_cast<Float32>(state.range(1)) / 100.0f;
  AudioServerPlugInDriverInterface& table = **driverRef();
  table.Initialize(driverRef(), nullptr);
  // With no client counted yet, this starts a new timeline on an empty ring. The StopIO at the end
  // brings the count back to zero, so the next benchmark starts from idle too.
  table.StartIO(driverRef(), kDeviceObjectID, 1);
  gInputVolumeScalar = volume;

  std::vector<Float32> out(frames * kChannelsPerFrame);
  std::vector<Float32> in(frames * kChannelsPerFrame);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<Float32>(i % 97) / 97.0f;
  AudioServerPlugInIOCycleInfo cycle{};
  UInt64 t = 0;
  for (auto _ : state) {
    // The input lags the output by one cycle, as it does in the server.
    cycle.mOutputTime.mSampleTime = static_cast<Float64>(t + frames);
    // With 512 frames, the first pass writes frames 512 to 1023 and reads 0 to 511, which are
    // still zero. The second pass reads from 512 what the first one wrote.
    cycle.mInputTime.mSampleTime = static_cast<Float64>(t);
    table.DoIOOperation(driverRef(), kDeviceObjectID, kOutputStreamObjectID, 1, kAudioServerPlugInIOOperationWriteMix,
                        frames, &cycle, out.data(), nullptr);
    table.DoIOOperation(driverRef(), kDeviceObjectID, kInputStreamObjectID, 1, kAudioServerPlugInIOOperationReadInput,
                        frames, &cycle, in.data(), nullptr);
    benchmark::DoNotOptimize(in.data());
    benchmark::ClobberMemory();
    t += frames;
  }
  table.StopIO(driverRef(), kDeviceObjectID, 1);
  // The gain is global driver state, so it is put back for whatever runs next in this process.
  gInputVolumeScalar = 1.0f;
  state.SetItemsProcessed(state.iterations() * frames);
}
// {frames, volume in percent}
BENCHMARK(BM_WriteMixThenReadInput)->Args({512, 100})->Args({512, 50})->Args({4096, 100});

void BM_GetZeroTimeStamp(benchmark::State& state) {
  AudioServerPlugInDriverInterface& table = **driverRef();
  table.Initialize(driverRef(), nullptr);
  // The clock needs the tick ratio from Initialize and the anchor set here. With a ratio of zero
  // the call would skip its division and a shorter path would be timed.
  table.StartIO(driverRef(), kDeviceObjectID, 1);
  Float64 sampleTime = 0;
  UInt64 hostTime = 0, seed = 0;
  for (auto _ : state) {
    table.GetZeroTimeStamp(driverRef(), kDeviceObjectID, 1, &sampleTime, &hostTime, &seed);
    benchmark::DoNotOptimize(hostTime);
  }
  table.StopIO(driverRef(), kDeviceObjectID, 1);
}
BENCHMARK(BM_GetZeroTimeStamp);

}  // namespace

BENCHMARK_MAIN();
