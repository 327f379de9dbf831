// The shared-memory ring between the server's IO thread and a client, and the
// client's format conversion: real threads, odd sizes, numbered samples, and
// a peer that writes nonsense into the counters.
#include "client/FormatConverter.h"
#include "wire/SharedRing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

using audiowire::SharedRing;

TEST(SharedRing, ProducerAndConsumerThreadsPassEveryFrameInOrder) {
  // 7 frames of 3 channels: every few frames the copy wraps.
  SharedRing producer;
  ASSERT_TRUE(producer.create(3, 7, 48000));
  SharedRing consumer;
  ASSERT_TRUE(consumer.attach(dup(producer.fd())));
  EXPECT_EQ(consumer.channels(), 3u);
  EXPECT_EQ(consumer.capacityFrames(), 7u);
  EXPECT_EQ(consumer.deviceRate(), 48000);

  constexpr uint32_t kFrames = 200000;
  std::thread writer([&] {
    std::mt19937 rng(1);
    std::vector<float> chunk;
    for (uint32_t next = 0; next < kFrames;) {
      uint32_t want = std::min<uint32_t>(1 + rng() % 9, kFrames - next);
      chunk.clear();
      for (uint32_t f = 0; f < want; ++f)
        for (uint32_t c = 0; c < 3; ++c) chunk.push_back(static_cast<float>(next + f) + c * 0.25f);
      next += producer.write(chunk.data(), want);  // a full ring takes fewer: the rest goes again
    }
  });
  std::vector<float> got(3 * 9);
  uint32_t expected = 0;
  bool inOrder = true;
  while (expected < kFrames) {
    uint32_t n = consumer.read(got.data(), 1 + expected % 9);
    for (uint32_t f = 0; f < n; ++f, ++expected)
      for (uint32_t c = 0; c < 3; ++c) inOrder &= got[f * 3 + c] == static_cast<float>(expected) + c * 0.25f;
  }
  writer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(consumer.readableFrames(), 0u);
}

TEST(SharedRing, EveryCycleWakesAWaitingClient) {
  // The server skips the futex call when no client counts itself waiting; a
  // wake-up lost in that race would leave the client asleep until its time
  // limit. Ping-pong: each cycle is signalled once the client has seen the
  // one before, so every wait meets a signal at a different moment.
  SharedRing server;
  ASSERT_TRUE(server.create(2, 64, 48000));
  SharedRing client;
  ASSERT_TRUE(client.attach(dup(server.fd())));
  constexpr uint32_t kCycles = 3000;
  std::atomic<uint32_t> seen{0};
  std::atomic<int64_t> longestWaitMs{0};
  std::thread waiter([&] {
    uint32_t last = 0;  // the cycles start after the thread, whenever it starts
    while (last < kCycles) {
      const auto before = std::chrono::steady_clock::now();
      const uint32_t now = client.waitForCycle(last, 5000);
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
      if (waited > longestWaitMs.load()) longestWaitMs.store(waited);
      last = now;
      seen.store(last, std::memory_order_release);
    }
  });
  std::mt19937 rng(7);
  for (uint32_t i = 1; i <= kCycles; ++i) {
    while (seen.load(std::memory_order_acquire) + 1 < i) std::this_thread::yield();
    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
    server.signalCycle(i);
  }
  waiter.join();
  EXPECT_EQ(client.cycleCount(), kCycles);
  // A wait that met its 5 s limit was a lost wake-up.
  EXPECT_LT(longestWaitMs.load(), 4000);
}

TEST(SharedRing, NonsenseCountersFromThePeerStayInsideTheRing) {
  SharedRing server;
  ASSERT_TRUE(server.create(2, 5, 44100));
  // The mapping the client holds: it may write anything into the header.
  void* raw = mmap(nullptr, sizeof(audiowire::SharedRingHeader), PROT_READ | PROT_WRITE, MAP_SHARED, server.fd(), 0);
  ASSERT_NE(raw, MAP_FAILED);
  auto* header = static_cast<audiowire::SharedRingHeader*>(raw);
  std::vector<float> out(2 * 64);
  for (uint64_t written : {uint64_t{0}, uint64_t{3}, ~uint64_t{0}, uint64_t{1} << 40}) {
    SCOPED_TRACE(written);
    header->written = written;
    header->read = 17;
    EXPECT_LE(server.readableFrames(), 5u);
    EXPECT_LE(server.read(out.data(), 64), 5u);  // out of bounds would show under the address sanitizer
    EXPECT_LE(server.writableFrames(), 5u);
  }
  munmap(raw, sizeof(audiowire::SharedRingHeader));
  // The client cannot shrink the memory under the server's mapping.
  EXPECT_NE(ftruncate(server.fd(), 0), 0);
  // A descriptor that is not a ring is refused.
  SharedRing client;
  EXPECT_FALSE(client.attach(open("/dev/null", O_RDONLY)));
}

TEST(FormatConverter, ChannelMapping) {
  struct Case {
    unsigned in, out;
    std::vector<float> from, to;
  };
  const Case cases[] = {
      {1, 2, {0.5f, -0.25f}, {0.5f, 0.5f, -0.25f, -0.25f}},
      {2, 1, {0.5f, 0.25f, -1.f, 1.f}, {0.375f, 0.f}},
      {3, 2, {1.f, 2.f, 3.f}, {1.f, 2.f}},
      {2, 3, {1.f, 2.f}, {1.f, 2.f, 0.f}},
      {2, 2, {1.f, 2.f}, {1.f, 2.f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
    std::vector<float> out(c.to.size());
    audioclient::mapChannels(c.from.data(), c.in, out.data(), c.out, c.from.size() / c.in);
    EXPECT_EQ(out, c.to);
  }
}

TEST(FormatConverter, ResamplesFractionalRatesAndPassesEqualRatesUnchanged) {
  audioclient::FormatConverter same;
  ASSERT_TRUE(same.configure(48000, 1, 48000, 2));
  std::vector<float> out;
  const float in[] = {0.1f, -0.2f, 0.3f};
  same.process(in, 3, out);
  EXPECT_EQ(out, (std::vector<float>{0.1f, 0.1f, -0.2f, -0.2f, 0.3f, 0.3f}));

  // One second of a 1 kHz tone at 44100.7 frames per second in 10 ms blocks.
  audioclient::FormatConverter conv;
  ASSERT_TRUE(conv.configure(44100.7, 1, 48000, 1));
  out.clear();
  std::vector<float> block(441);
  for (int b = 0, n = 0; b < 100; ++b) {
    for (float& v : block) v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000 * n++ / 44100.7));
    conv.process(block.data(), block.size(), out);
  }
  // All but the resampler's delay (about 17 ms) has come out, at the new rate, with the tone intact.
  const double expected = 48000 * 44100.0 / 44100.7;
  EXPECT_LE(static_cast<double>(out.size()), expected + 1);
  EXPECT_GE(static_cast<double>(out.size()), expected - 0.025 * 48000);
  int crossings = 0;
  for (size_t i = 1000; i + 1 < out.size(); ++i) crossings += out[i] < 0 && out[i + 1] >= 0;
  EXPECT_NEAR(crossings, 1000.0 * (out.size() - 1000) / 48000, 3);
}
