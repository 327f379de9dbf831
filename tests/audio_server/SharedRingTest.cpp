// The shared-memory ring between the server's IO thread and a client, and the
// client's format conversion: real threads, odd sizes, numbered samples, and
// a peer that writes nonsense into the counters.
#include "client/FormatConverter.h"
#include "wire/SharedRing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

using audiowire::SharedRing;

namespace {

// The longest of the waits it timed, in milliseconds: a stress test's waiter
// that met its time limit missed a wake-up. Written by the waiter's thread
// only.
class LongestWait {
 public:
  template <typename Wait>
  auto time(Wait wait) {
    const auto before = std::chrono::steady_clock::now();
    auto result = wait();
    const int64_t waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
    if (waited > ms_.load()) ms_.store(waited);
    return result;
  }
  int64_t ms() const { return ms_.load(); }

 private:
  std::atomic<int64_t> ms_{0};
};

}  // namespace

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
  LongestWait longest;
  std::thread waiter([&] {
    uint32_t last = 0;  // the cycles start after the thread, whenever it starts
    while (last < kCycles) {
      last = longest.time([&] { return client.waitForCycle(last, 5000); });
      seen.store(last, std::memory_order_release);
    }
  });
  std::mt19937 rng(7);
  for (uint32_t i = 1; i <= kCycles; ++i) {
    while (seen.load(std::memory_order_acquire) + 1 < i) std::this_thread::yield();
    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
    server.signalCycle(i, audiowire::RingCounter::read);
  }
  waiter.join();
  EXPECT_EQ(client.cycleCount(), kCycles);
  // A wait that met its 5 s limit was a lost wake-up.
  EXPECT_LT(longest.ms(), 4000);
}

namespace {

using audiowire::monotonicNs;
using audiowire::RingCounter;
using audiowire::SharedRingHeader;

// The header as the other side's mapping sees it: what a client writes there,
// or a hostile one.
struct PeerView {
  explicit PeerView(int fd)
      : header(static_cast<SharedRingHeader*>(
            mmap(nullptr, sizeof(SharedRingHeader), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0))) {}
  ~PeerView() {
    if (header != MAP_FAILED) munmap(header, sizeof(SharedRingHeader));
  }
  SharedRingHeader* header;
};

// Whether the thread is asleep in futex(2): past every check of its wait, so
// what happens now can only reach it through the server's wake-up.
bool asleepInFutex(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  long number = -1;
  const bool read = std::fscanf(f, "%ld", &number) == 1;
  std::fclose(f);
  return read && number == SYS_futex;
}

// The server reads `frames` frames (the client wrote them first) and ends the cycle.
void serverCycle(SharedRing& server, SharedRing& client, uint32_t frames) {
  std::vector<float> audio(static_cast<size_t>(frames) * server.channels(), 0.25f);
  ASSERT_EQ(client.write(audio.data(), frames), frames);
  ASSERT_EQ(server.read(audio.data(), frames), frames);
  server.signalCycle(server.framesRead(), RingCounter::read);
}

}  // namespace

TEST(SharedRing, ACycleWakesTheWaiterWhenItsTargetIsReachedAndItsOwnDeadlineIsNotNear) {
  // The server's decision alone, the client's words written as a peer would.
  SharedRing server;
  ASSERT_TRUE(server.create(1, 4096, 48000));
  SharedRing client;
  ASSERT_TRUE(client.attach(dup(server.fd())));
  PeerView peer(server.fd());
  ASSERT_NE(peer.header, MAP_FAILED);
  serverCycle(server, client, 100);  // the server's counter: 100 frames read
  constexpr uint64_t kFar = 50000000, kNever = ~uint64_t{0};
  struct Case {
    const char* what;
    uint32_t waiters;
    uint64_t target;
    uint64_t deadlineIn;  // ns after now; 0: no deadline; kNever: the word's largest value
    bool wakes;
  };
  const Case cases[] = {
      {"nobody waits", 0, 0, 0, false},
      {"every cycle", 1, 0, 0, true},
      {"target reached exactly", 1, 100, kFar, true},
      {"target passed", 1, 60, kFar, true},
      {"target one frame ahead", 1, 101, kFar, false},
      {"target reached, own deadline within the self-wake time", 1, 100, audiowire::kSelfWakeNs / 2, false},
      {"target reached, own deadline passed", 1, 100, 1, false},
      {"target reached, own deadline well after the self-wake time", 1, 100, 3 * audiowire::kSelfWakeNs, true},
      // Nonsense a client may write costs the server nothing but a comparison
      // and at most the one system call it made before.
      {"hostile: target never reached", 0xffffffffu, kNever, kFar, false},
      {"hostile: deadline at the end of time", 7, 0, kNever, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer.header->waiters.store(c.waiters);
    peer.header->wakeAtFrame.store(c.target);
    const uint64_t now = monotonicNs();
    peer.header->wakeByNs.store(c.deadlineIn == 0 ? 0 : c.deadlineIn == kNever ? kNever
                                                        : c.deadlineIn == 1 ? 1 : now + c.deadlineIn);
    const uint32_t before = client.cycleCount();
    EXPECT_EQ(server.signalCycle(server.framesRead(), RingCounter::read), c.wakes);
    EXPECT_EQ(client.cycleCount(), before + 1);  // the cycle is counted either way
  }
  // An input ring: the server's counter is the one it writes.
  peer.header->waiters.store(1);
  peer.header->wakeAtFrame.store(101);
  peer.header->wakeByNs.store(0);
  EXPECT_TRUE(server.signalCycle(0, RingCounter::written) == (server.framesWritten() >= 101));
}

TEST(SharedRing, AWaiterForAFrameWakesAtTheCycleThatReachesItAndNotBefore) {
  enum class End { reached, deadline, closed, wokenByItsOwnSide };
  struct Case {
    const char* what;
    uint64_t target;                 // frames read, from 0
    std::vector<uint32_t> cycles;    // frames each cycle reads
    size_t wakingCycle;              // the cycle after which it must be up; cycles.size(): none
    End end;
    bool spoil = false;              // the client's words overwritten with nonsense while it sleeps
  };
  const Case cases[] = {
      {"reached in three cycles", 96, {32, 32, 32, 32}, 2, End::reached},
      {"passed by a long cycle", 50, {32, 480}, 1, End::reached},
      {"reached by the first", 1, {1}, 0, End::reached},
      {"never reached: its deadline", 1000, {32, 32}, 2, End::deadline},
      {"the stream closed", 1000, {32}, 1, End::closed},
      {"woken by its own side", 1000, {32}, 1, End::wokenByItsOwnSide},
      {"hostile words: only its own wake-up waits, to its deadline", 64, {32, 32, 32}, 3, End::deadline, true},
  };
  constexpr int64_t kDeadlineNs = 400000000;  // the cases that end on it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedRing server;
    ASSERT_TRUE(server.create(1, 4096, 48000));
    SharedRing client;
    ASSERT_TRUE(client.attach(dup(server.fd())));
    PeerView peer(server.fd());
    ASSERT_NE(peer.header, MAP_FAILED);
    const bool endsOnDeadline = c.end == End::deadline;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> up{false};
    std::atomic<uint64_t> upAtNs{0};
    const uint64_t deadline = monotonicNs() + (endsOnDeadline ? kDeadlineNs : 20000000000ll);
    std::thread waiter([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      client.waitForFrameUntil(RingCounter::read, c.target, deadline);
      upAtNs = monotonicNs();
      up = true;
    });
    while (tid == 0 || !asleepInFutex(tid)) std::this_thread::yield();
    if (c.spoil) {
      peer.header->wakeAtFrame.store(~uint64_t{0});
      peer.header->waiters.store(0);
    }
    for (size_t i = 0; i < c.cycles.size(); ++i) {
      serverCycle(server, client, c.cycles[i]);
      if (i < c.wakingCycle) {
        // Still asleep: a cycle short of the target reaches nobody.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(up.load()) << "up after cycle " << i;
      }
    }
    if (c.end == End::closed) server.markClosed();
    if (c.end == End::wokenByItsOwnSide) client.wakeWaiter();
    waiter.join();
    if (c.end == End::reached) {
      EXPECT_GE(client.framesRead(), c.target);
    }
    // One that ends on its deadline is never up before it: it was not woken.
    if (endsOnDeadline) {
      EXPECT_GE(upAtNs.load(), deadline);
    } else {
      EXPECT_LT(upAtNs.load(), deadline);
    }
  }
}

TEST(SharedRing, AWaiterForAFrameNeverMissesTheCycleThatReachesIt) {
  // The client writes, asks to be woken a random distance ahead and waits;
  // the server reads what is there in cycles of random lengths. A wake-up
  // lost between the client's last look and its sleep would leave it asleep
  // until its deadline; one too early would find the target not reached.
  SharedRing server;
  ASSERT_TRUE(server.create(1, 512, 48000));
  SharedRing client;
  ASSERT_TRUE(client.attach(dup(server.fd())));
  constexpr int kWaits = 3000;
  std::atomic<bool> done{false};
  std::atomic<int> early{0};
  LongestWait longest;
  std::thread waiter([&] {
    std::mt19937 rng(11);
    std::vector<float> audio(512, 0.5f);
    for (int i = 0; i < kWaits; ++i) {
      client.write(audio.data(), client.writableFrames());
      // Within what is written, so the server's cycles reach it.
      const uint64_t read = client.framesRead(), written = client.framesWritten();
      if (written == read) continue;  // the server took it all meanwhile
      const uint64_t target = read + 1 + rng() % (written - read);
      longest.time([&] { return client.waitForFrameUntil(RingCounter::read, target, monotonicNs() + 5000000000ull); });
      if (client.framesRead() < target) early.fetch_add(1);
    }
    done = true;
  });
  std::mt19937 rng(5);
  std::vector<float> audio(512);
  uint64_t cycles = 0;
  while (!done.load()) {
    const uint32_t got = server.read(audio.data(), 1 + rng() % 97);
    if (got == 0) {
      std::this_thread::yield();
      continue;
    }
    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100));
    server.signalCycle(server.framesRead(), RingCounter::read);
    ++cycles;
  }
  waiter.join();
  EXPECT_EQ(early.load(), 0);
  EXPECT_LT(longest.ms(), 4000);  // a wait that met its 5 s deadline was a lost wake-up
  EXPECT_GT(cycles, static_cast<uint64_t>(kWaits) / 2);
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
