#include "ByteRingBuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Byte number i of a test stream; 251 is prime, so a shifted or repeated
// run of bytes never lines up with the expected values by accident.
uint8_t streamByte(int64_t i) { return static_cast<uint8_t>(i % 251 + 1); }

std::vector<uint8_t> streamBytes(int64_t first, int64_t count) {
  std::vector<uint8_t> bytes(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) bytes[static_cast<size_t>(i)] = streamByte(first + i);
  return bytes;
}

// Writes the next count bytes of the numbered stream.
struct StreamWriter {
  int64_t next = 0;
  void write(ByteRingBuffer& ring, int64_t count) {
    const auto bytes = streamBytes(next, count);
    ring.write(bytes.data(), count);
    next += count;
  }
};

std::vector<uint8_t> drain(ByteRingBuffer& ring) {
  std::vector<uint8_t> out(static_cast<size_t>(ring.snapshot().available));
  EXPECT_EQ(ring.read(out.data(), static_cast<int64_t>(out.size())), static_cast<int64_t>(out.size()));
  return out;
}

TEST(ByteRingBuffer, SizesAreWholeFramesOfAtLeastOneByte) {
  struct Case {
    int64_t capacity, frameAlign, expectedCapacity, expectedFrameAlign;
  };
  const Case cases[] = {
      {100, 8, 96, 8}, {5, 8, 8, 8},    {96, 8, 96, 8}, {8, 0, 8, 1},
      {8, -3, 8, 1},   {0, 4, 4, 4},    {-10, 4, 4, 4}, {7, 1, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.frameAlign);
    ByteRingBuffer ring(c.capacity, c.frameAlign);
    const auto s = ring.snapshot();
    EXPECT_EQ(s.capacity, c.expectedCapacity);
    EXPECT_EQ(s.frameAlign, c.expectedFrameAlign);
    EXPECT_EQ(s.readIdx, 0);
    EXPECT_EQ(s.writeIdx, 0);
    EXPECT_EQ(s.available, 0);
  }
}

// Each case runs a script of writes (of the next bytes of the numbered
// stream; a count below 1 is passed through as is) and reads, then checks the
// indices and that the ring holds the stream from firstKept on.
TEST(ByteRingBuffer, OverflowDropsOldestWholeFrames) {
  struct Op {
    enum { Write, Read } kind;
    int64_t count;
  };
  struct Case {
    const char* name;
    int64_t capacity, frameAlign;
    std::vector<Op> ops;
    int64_t readIdx, writeIdx, available;
    int64_t firstKept;  // stream number of the oldest byte left; the rest follow in order
  };
  const Case cases[] = {
      {"fits exactly", 8, 2, {{Op::Write, 6}, {Op::Write, 2}}, 0, 0, 8, 0},
      {"one frame dropped", 8, 2, {{Op::Write, 6}, {Op::Write, 4}}, 2, 2, 8, 2},
      {"drop rounded up to a frame", 8, 4, {{Op::Write, 6}, {Op::Write, 3}}, 4, 1, 5, 4},
      {"drop reaching into the chunk ends on a frame", 8, 4, {{Op::Write, 2}, {Op::Write, 7}}, 0, 5, 5, 4},
      {"odd frame", 9, 3, {{Op::Write, 8}, {Op::Write, 4}}, 3, 3, 9, 3},
      {"oversized chunk", 8, 2, {{Op::Write, 4}, {Op::Write, 11}}, 0, 7, 7, 8},
      {"oversized chunk after part of a frame", 8, 2, {{Op::Write, 3}, {Op::Write, 11}}, 0, 0, 8, 6},
      {"chunk of capacity", 8, 2, {{Op::Write, 4}, {Op::Read, 2}, {Op::Write, 8}}, 0, 0, 8, 4},
      {"chunk of capacity after part of a frame", 8, 2, {{Op::Write, 5}, {Op::Read, 2}, {Op::Write, 8}}, 0, 7, 7, 6},
      {"reader took part of a frame", 8, 2, {{Op::Write, 4}, {Op::Read, 1}, {Op::Write, 7}}, 4, 3, 7, 4},
      {"chunk one over", 8, 2, {{Op::Write, 9}}, 0, 7, 7, 2},
      {"zero write", 8, 2, {{Op::Write, 5}, {Op::Read, 3}, {Op::Write, 0}}, 3, 5, 2, 3},
      {"negative write", 8, 2, {{Op::Write, 5}, {Op::Read, 3}, {Op::Write, -4}}, 3, 5, 2, 3},
      {"drop after wrap", 10, 2, {{Op::Write, 6}, {Op::Read, 4}, {Op::Write, 7}, {Op::Write, 3}}, 6, 6, 10, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteRingBuffer ring(c.capacity, c.frameAlign);
    StreamWriter writer;
    for (const Op& op : c.ops) {
      if (op.kind == Op::Write) {
        if (op.count > 0) {
          writer.write(ring, op.count);
        } else {
          uint8_t unused = 0xEE;
          ring.write(&unused, op.count);
        }
      } else {
        std::vector<uint8_t> out(static_cast<size_t>(op.count));
        ring.read(out.data(), op.count);
      }
    }
    const auto s = ring.snapshot();
    EXPECT_EQ(s.readIdx, c.readIdx);
    EXPECT_EQ(s.writeIdx, c.writeIdx);
    EXPECT_EQ(s.available, c.available);
    EXPECT_EQ(drain(ring), streamBytes(c.firstKept, c.available));
  }
}

// The stream of play-mic at low rates: 16-bit samples numbered 0, 1, 2, ...
// written in chunks of any size, often larger than the whole ring, and read
// as the queue's callback reads it (whole frames, at most one 10 ms buffer).
// Whatever is dropped, every read must be consecutive samples starting on a
// frame of the stream; a byte out of step turns every later sample into noise.
TEST(ByteRingBuffer, OverflowKeepsFramesOfTheStreamWhateverTheChunking) {
  struct Case {
    const char* name;
    int64_t capacity, frameAlign;
    std::vector<int64_t> chunks;
  };
  // 8000 Hz mono and 4000 Hz stereo: 4000-byte rings, 160-byte buffers.
  const Case cases[] = {
      {"one byte, then full reads", 4000, 2, {1, 4096, 4096, 4096, 4096}},
      {"odd chunks around the capacity", 4000, 2, {3, 4097, 4095, 4001, 3999, 4096}},
      {"small odd chunks then one over", 4000, 2, {1, 1, 3, 3999, 5, 4001}},
      {"stereo, half a frame first", 4000, 4, {2, 4096, 4096, 4096}},
      {"stereo, uneven chunks", 4000, 4, {1, 4097, 3, 4098, 4099, 4093}},
      {"chunks just below the capacity", 4000, 4, {3, 3998, 3997, 3999, 3998}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteRingBuffer ring(c.capacity, c.frameAlign);
    int64_t total = 0;
    for (int64_t chunk : c.chunks) total += chunk;
    std::vector<uint8_t> stream(static_cast<size_t>(total));
    for (int64_t i = 0; i < total; ++i) stream[static_cast<size_t>(i)] = static_cast<uint8_t>((i % 2 ? (i / 2) >> 8 : i / 2) & 0xFF);

    int64_t written = 0;
    int64_t nextSample = 0;  // no sample below this may come out again
    int64_t samplesRead = 0;
    auto readLikeTheCallback = [&] {
      const auto s = ring.snapshot();
      const int64_t take = std::min<int64_t>(s.available - s.available % c.frameAlign, 160);
      std::vector<uint8_t> out(static_cast<size_t>(take));
      ASSERT_EQ(ring.read(out.data(), take, false), take);
      for (int64_t i = 0; i + 1 < take; i += 2) {
        const int64_t sample = out[static_cast<size_t>(i)] | out[static_cast<size_t>(i + 1)] << 8;
        if (i == 0) {
          ASSERT_GE(sample, nextSample);
          ASSERT_EQ(sample * 2 % c.frameAlign, 0) << "read starts inside a frame";
        } else {
          ASSERT_EQ(sample, nextSample) << "byte " << i << " of a read";
        }
        nextSample = sample + 1;
        ++samplesRead;
      }
    };
    for (int64_t chunk : c.chunks) {
      ring.write(stream.data() + written, chunk);
      written += chunk;
      readLikeTheCallback();
      if (testing::Test::HasFatalFailure()) return;
    }
    while (ring.snapshot().available >= c.frameAlign) {
      readLikeTheCallback();
      if (testing::Test::HasFatalFailure()) return;
    }
    // At most a part of a frame is left, waiting for the rest of it.
    EXPECT_LT(ring.snapshot().available, c.frameAlign);
    EXPECT_GT(samplesRead, c.capacity / 2 - c.frameAlign);
  }
}

TEST(ByteRingBuffer, ShortReadsPadWithSilenceOnlyWhenAsked) {
  ByteRingBuffer ring(16, 2);
  std::vector<uint8_t> out(10, 0xAA);

  EXPECT_EQ(ring.read(out.data(), 10, false), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(10, 0xAA));
  EXPECT_EQ(ring.read(out.data(), 10), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(10, 0));

  StreamWriter writer;
  writer.write(ring, 4);
  std::fill(out.begin(), out.end(), 0xAA);
  EXPECT_EQ(ring.read(out.data(), 10), 4);
  std::vector<uint8_t> expected = streamBytes(0, 4);
  expected.resize(10, 0);
  EXPECT_EQ(out, expected);

  writer.write(ring, 4);
  std::fill(out.begin(), out.end(), 0xAA);
  EXPECT_EQ(ring.read(out.data(), 10, false), 4);
  expected = streamBytes(4, 4);
  expected.resize(10, 0xAA);
  EXPECT_EQ(out, expected);

  // A read that asks for no more than is there is never padded.
  writer.write(ring, 6);
  std::fill(out.begin(), out.end(), 0xAA);
  EXPECT_EQ(ring.read(out.data(), 5), 5);
  expected = streamBytes(8, 5);
  expected.resize(10, 0xAA);
  EXPECT_EQ(out, expected);
}

// Chunk sizes that are coprime with the capacity move both indices through
// every position, so each read and write crosses the end of storage at some
// point and at every offset.
TEST(ByteRingBuffer, WrapAroundKeepsEveryByteInOrder) {
  ByteRingBuffer ring(13, 1);
  StreamWriter writer;
  int64_t nextExpected = 0;
  for (int round = 0; round < 200; ++round) {
    const int64_t writeCount = 1 + (round * 5) % 12;  // never more than is free: nothing is dropped
    const int64_t room = 13 - ring.snapshot().available;
    writer.write(ring, std::min(writeCount, room));
    const int64_t readCount = 1 + (round * 7) % 11;
    std::vector<uint8_t> out(static_cast<size_t>(readCount));
    const int64_t got = ring.read(out.data(), readCount, false);
    out.resize(static_cast<size_t>(got));
    ASSERT_EQ(out, streamBytes(nextExpected, got)) << "round " << round;
    nextExpected += got;
    const auto s = ring.snapshot();
    ASSERT_EQ(s.writeIdx, (s.readIdx + s.available) % 13);
  }
  EXPECT_EQ(nextExpected + ring.snapshot().available, writer.next);
}

}  // namespace
