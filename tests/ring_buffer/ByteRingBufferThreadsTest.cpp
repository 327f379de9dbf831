// One producer thread and one consumer thread on one ring, with capacities
// and frame sizes that are not powers of two, so that both indices wrap at
// every offset while the other side is running.
#include "ByteRingBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(60);

uint8_t streamByte(int64_t i) { return static_cast<uint8_t>(i % 251 + 1); }

// A small deterministic generator, so that a failure repeats.
struct Lcg {
  uint64_t state;
  int64_t next(int64_t lo, int64_t hi) {  // in [lo, hi]
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return lo + static_cast<int64_t>((state >> 33) % static_cast<uint64_t>(hi - lo + 1));
  }
};

struct Shape {
  int64_t capacity;
  int64_t frameAlign;
};

// The producer writes only what fits, so nothing is dropped and the consumer
// must see the exact byte stream: a lost, doubled or reordered byte shows.
TEST(ByteRingBufferThreads, StreamArrivesIntactWhenTheConsumerKeepsUp) {
  const Shape shapes[] = {{997, 1}, {1000, 7}, {4099, 5}, {24000, 2}};
  const int64_t total = int64_t{1} << 20;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.capacity << "/" << shape.frameAlign);
    ByteRingBuffer ring(shape.capacity, shape.frameAlign);
    const int64_t capacity = ring.snapshot().capacity;
    const auto deadline = Clock::now() + kDeadline;

    std::thread producer([&] {
      Lcg lcg{static_cast<uint64_t>(capacity)};
      std::vector<uint8_t> chunk(static_cast<size_t>(capacity));
      int64_t written = 0;
      while (written < total && Clock::now() < deadline) {
        // Only the consumer changes available meanwhile, and only downwards,
        // so the room seen here can only have grown by the time we write.
        const int64_t room = capacity - ring.snapshot().available;
        const int64_t count = std::min({lcg.next(1, capacity / 2), room, total - written});
        if (count <= 0) {
          std::this_thread::yield();
          continue;
        }
        for (int64_t i = 0; i < count; ++i) chunk[static_cast<size_t>(i)] = streamByte(written + i);
        ring.write(chunk.data(), count);
        written += count;
      }
    });

    Lcg lcg{static_cast<uint64_t>(capacity) * 3};
    std::vector<uint8_t> out(static_cast<size_t>(capacity));
    int64_t received = 0;
    int64_t mismatches = 0;
    while (received < total && Clock::now() < deadline) {
      const int64_t got = ring.read(out.data(), lcg.next(1, capacity), false);
      for (int64_t i = 0; i < got; ++i) {
        if (out[static_cast<size_t>(i)] != streamByte(received + i)) ++mismatches;
      }
      received += got;
      if (got == 0) std::this_thread::yield();
    }
    producer.join();
    EXPECT_EQ(received, total);
    EXPECT_EQ(mismatches, 0);
  }
}

// A frame carries its sequence number in its first bytes and a pattern
// derived from it in the rest, so a torn, shifted or stale frame shows.
void fillFrame(uint8_t* frame, int64_t frameAlign, uint32_t seq) {
  for (int64_t k = 0; k < frameAlign; ++k) {
    frame[k] = k < 4 ? static_cast<uint8_t>(seq >> (8 * k)) : static_cast<uint8_t>(seq * 7 + static_cast<uint32_t>(k));
  }
}

bool decodeFrame(const uint8_t* frame, int64_t frameAlign, uint32_t& seq) {
  seq = 0;
  for (int64_t k = 0; k < std::min<int64_t>(frameAlign, 4); ++k) seq |= static_cast<uint32_t>(frame[k]) << (8 * k);
  for (int64_t k = 4; k < frameAlign; ++k) {
    if (frame[k] != static_cast<uint8_t>(seq * 7 + static_cast<uint32_t>(k))) return false;
  }
  return true;
}

// The producer never waits: overflow drops the oldest frames, sometimes by
// way of chunks larger than the ring. The consumer must still get whole,
// intact frames in increasing order, and finally the newest one.
TEST(ByteRingBufferThreads, OverflowKeepsWholeFramesInOrder) {
  const Shape shapes[] = {{1001, 7}, {998, 2}, {4099, 3}, {1179, 9}};
  const uint32_t frames = 60000;  // fits the 16-bit sequence numbers of 2-byte frames
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.capacity << "/" << shape.frameAlign);
    ByteRingBuffer ring(shape.capacity, shape.frameAlign);
    const int64_t frameAlign = shape.frameAlign;
    const int64_t ringFrames = ring.snapshot().capacity / frameAlign;
    const auto deadline = Clock::now() + kDeadline;
    std::atomic<bool> producerDone{false};

    std::thread producer([&] {
      Lcg lcg{static_cast<uint64_t>(ringFrames)};
      std::vector<uint8_t> chunk(static_cast<size_t>((ringFrames + 3) * frameAlign));
      uint32_t seq = 0;
      while (seq < frames && Clock::now() < deadline) {
        const int64_t count = std::min<int64_t>(lcg.next(1, ringFrames + 3), frames - seq);
        for (int64_t f = 0; f < count; ++f) fillFrame(chunk.data() + f * frameAlign, frameAlign, seq + static_cast<uint32_t>(f));
        ring.write(chunk.data(), count * frameAlign);
        seq += static_cast<uint32_t>(count);
        if (lcg.next(0, 3) == 0) std::this_thread::yield();
      }
      producerDone.store(true, std::memory_order_release);
    });

    Lcg lcg{static_cast<uint64_t>(ringFrames) * 5};
    std::vector<uint8_t> out(static_cast<size_t>(ringFrames * frameAlign));
    int64_t lastSeq = -1;
    int64_t framesReceived = 0;
    int64_t faults = 0;
    while (Clock::now() < deadline) {
      const bool done = producerDone.load(std::memory_order_acquire);
      const int64_t got = ring.read(out.data(), lcg.next(1, ringFrames) * frameAlign, false);
      if (got % frameAlign != 0) ++faults;
      for (int64_t f = 0; f < got / frameAlign; ++f) {
        uint32_t seq = 0;
        if (!decodeFrame(out.data() + f * frameAlign, frameAlign, seq) || static_cast<int64_t>(seq) <= lastSeq) ++faults;
        lastSeq = seq;
        ++framesReceived;
      }
      if (got == 0 && done) break;
      if (got == 0) std::this_thread::yield();
    }
    producer.join();
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(lastSeq, static_cast<int64_t>(frames) - 1);
    EXPECT_GT(framesReceived, 0);
    EXPECT_LE(framesReceived, static_cast<int64_t>(frames));
  }
}

}  // namespace
