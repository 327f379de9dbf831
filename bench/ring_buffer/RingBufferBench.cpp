// Single-thread cost of the byte ring buffer against plain memcpy.
//
// One iteration writes a block into the ring and reads it back out, which
// moves the block twice (source -> ring -> destination). The baseline does
// the same with two memcpy calls through a staging area, so the
// bytes-per-second figures compare like with like. The ring is sized as the
// microphone feed sizes it: 25 blocks of one 10 ms buffer.
//
// Bytes per second and the per-iteration figure are CPU time, which holds up
// better than wall time on a shared machine. Run with
// --benchmark_repetitions=N to have the medians used. After the usual table,
// one line per block size gives
//   ratio = ring bytes/s / memcpy bytes/s   (goal: at least 0.5)
// and the 960-byte row's time is the uncontended cost of one write plus one
// read (goal: at most 150 ns).
#include "ByteRingBuffer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int64_t kBlocksPerRing = 25;

std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  return bytes;
}

void BM_MemcpyPair(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const auto src = pattern(size);
  // The staging area has the ring's size and is walked like the ring's
  // storage, so both touch the same amount of memory at the same offsets.
  std::vector<uint8_t> staging(size * kBlocksPerRing), dst(size);
  size_t offset = 0;
  for (auto _ : state) {
    std::memcpy(staging.data() + offset, src.data(), size);
    benchmark::ClobberMemory();
    std::memcpy(dst.data(), staging.data() + offset, size);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    offset += size;
    if (offset == staging.size()) offset = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_RingWriteRead(benchmark::State& state) {
  const int64_t size = state.range(0);
  const int64_t frame = state.range(1);
  ByteRingBuffer ring(kBlocksPerRing * size, frame);
  const auto src = pattern(static_cast<size_t>(size));
  std::vector<uint8_t> dst(static_cast<size_t>(size));
  for (auto _ : state) {
    ring.write(src.data(), size);
    benchmark::DoNotOptimize(ring.read(dst.data(), size));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// 960 bytes: 10 ms of 48 kHz mono 16-bit; 4096 bytes: a larger stereo block.
BENCHMARK(BM_MemcpyPair)->Arg(960)->Arg(4096);
BENCHMARK(BM_RingWriteRead)->Args({960, 2})->Args({4096, 4});

// Keeps the bytes-per-second figures of the runs so the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions, the medians stand for the runs.
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate ? run.aggregate_name != "median" : sawAggregates(runs)) continue;
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      const auto slash = name.find('/');
      const std::string family = name.substr(0, slash);
      const std::string size = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
      const auto bytesPerSecond = run.counters.find("bytes_per_second");
      if (bytesPerSecond != run.counters.end()) rates[size][family] = bytesPerSecond->second;
      if (family == "BM_RingWriteRead") nanoseconds[size] = run.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [size, byFamily] : rates) {
      const auto ring = byFamily.find("BM_RingWriteRead");
      const auto copy = byFamily.find("BM_MemcpyPair");
      if (ring == byFamily.end() || copy == byFamily.end() || copy->second == 0) continue;
      std::printf("%s bytes: ring/memcpy throughput ratio %.2f, write+read %.1f ns (CPU)\n", size.c_str(),
                  ring->second / copy->second, nanoseconds[size]);
    }
  }

 private:
  static bool sawAggregates(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate) return true;
    }
    return false;
  }

  std::map<std::string, std::map<std::string, double>> rates;
  std::map<std::string, double> nanoseconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
