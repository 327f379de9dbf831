// Cost of the capture IO callback's sample conversion against memcpy.
//
// The conversion reads interleaved stereo 32-bit float (8 bytes per frame)
// and writes interleaved stereo 16-bit (4 bytes per frame), clamping each
// sample. The baseline copies the same 8 bytes per frame with memcpy, so
// both rows report frames per second over the same input bytes. Times are
// CPU time; run with --benchmark_repetitions=N to have medians used. After
// the table, one line per cycle size gives
//   ratio = conversion frames/s / memcpy frames/s   (goal: at least 0.25)
#include "SystemCaptureConversion.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

// A full-scale sine slightly over range, so the clamp is exercised.
std::vector<float> stereoSine(size_t frames) {
  std::vector<float> samples(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    samples[2 * i] = 1.1f * std::sin(static_cast<float>(i) * 0.031f);
    samples[2 * i + 1] = 1.1f * std::cos(static_cast<float>(i) * 0.017f);
  }
  return samples;
}

void BM_Memcpy(benchmark::State& state) {
  const auto frames = static_cast<size_t>(state.range(0));
  const std::vector<float> src = stereoSine(frames);
  std::vector<float> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ConvertStereoFloatToInt16(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  std::vector<float> src = stereoSine(frames);
  AudioBufferList list{1, {{2, static_cast<UInt32>(src.size() * sizeof(float)), src.data()}}};
  const CaptureSourceFormat format{true, false, 32};
  std::vector<int16_t> out(size_t{kMaxCaptureFrames} * 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(convertCaptureCycle(&list, format, 2, out.data()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// 512 frames is a typical IO cycle; 8192 is the most one cycle converts.
BENCHMARK(BM_Memcpy)->Arg(512)->Arg(8192);
BENCHMARK(BM_ConvertStereoFloatToInt16)->Arg(512)->Arg(8192);

// Collects frames per second per benchmark and cycle size (medians when
// repetitions are asked for) while printing the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      const auto items = run.counters.find("items_per_second");
      if (items == run.counters.end()) continue;
      const std::string name = run.run_name.function_name;
      const std::string size = run.run_name.args;
      if (!aggregate && rates_[name].count(size) && seenMedian_) continue;
      if (aggregate) seenMedian_ = true;
      rates_[name][size] = items->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [size, memcpyRate] : rates_["BM_Memcpy"]) {
      const double convertRate = rates_["BM_ConvertStereoFloatToInt16"][size];
      std::printf("frames=%s conversion %.3g frames/s, memcpy %.3g frames/s, ratio = %.3f (goal >= 0.25)\n",
                  size.c_str(), convertRate, memcpyRate, memcpyRate > 0 ? convertRate / memcpyRate : 0.0);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> rates_;
  bool seenMedian_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
