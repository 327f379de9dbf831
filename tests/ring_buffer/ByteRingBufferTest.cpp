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
      {"drop limited to what is there", 8, 4, {{Op::Write, 2}, {Op::Write, 7}}, 2, 1, 7, 2},
      {"odd frame", 9, 3, {{Op::Write, 8}, {Op::Write, 4}}, 3, 3, 9, 3},
      {"oversized chunk", 8, 2, {{Op::Write, 3}, {Op::Write, 11}}, 0, 7, 7, 7},
      {"chunk of capacity", 8, 2, {{Op::Write, 5}, {Op::Read, 3}, {Op::Write, 8}}, 0, 0, 8, 5},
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
