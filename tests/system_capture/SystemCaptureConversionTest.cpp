/*
 * Runs small hand-built audio buffers through convertCaptureCycle and compares the interleaved
 * 16-bit samples and the frame count it gives back. BufferList owns the source bytes and lays them
 * out as an AudioBufferList; the convert helper supplies the output buffer and trims it to the
 * reported frames. Cases with usable input go through that helper, while the refusal tests call
 * the converter directly, so that they can also check that the marker at the start of the output
 * is still there. The last test builds its formats from stream descriptions, which brings
 * captureSourceFormat under test as well.
 */
#include "SystemCaptureConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// An AudioBufferList over the given planes, each with its channel count.
class BufferList {
 public:
  // Samples are kept as raw bytes, so one list type serves float, 16-bit and deliberately
  // unreadable data alike.
  template <typename T>
  void addPlane(std::vector<T> samples, uint32_t channels) {
    std::vector<uint8_t> bytes(samples.size() * sizeof(T));
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
    planes_.push_back({std::move(bytes), channels});
  }
  // Builds the list afresh from the planes added so far. The result points into this object, so it
  // must outlive the use of the list, and a later call replaces the storage behind an earlier
  // result.
  AudioBufferList* get() {
    // AudioBufferList already contains one AudioBuffer, so this leaves room for one more than
    // needed and still holds a whole header when there are no planes.
    storage_.assign(sizeof(AudioBufferList) + planes_.size() * sizeof(AudioBuffer), 0);
    auto* list = reinterpret_cast<AudioBufferList*>(storage_.data());
    list->mNumberBuffers = static_cast<UInt32>(planes_.size());
    for (size_t i = 0; i < planes_.size(); ++i) {
      list->mBuffers[i] = {planes_[i].channels, static_cast<UInt32>(planes_[i].bytes.size()),
                           planes_[i].bytes.empty() ? nullptr : planes_[i].bytes.data()};
    }
    return list;
  }

 private:
  struct Plane {
    std::vector<uint8_t> bytes;
    uint32_t channels;
  };
  std::vector<Plane> planes_;
  std::vector<uint8_t> storage_;
};

const CaptureSourceFormat kInterleavedFloat{true, false, 32};
const CaptureSourceFormat kPlanarFloat{true, true, 32};
const CaptureSourceFormat kInterleavedInt16{false, false, 16, true, false};

// Converts into a buffer of the full conversion size, prefilled with a
// marker, and returns the samples of the frames reported.
std::vector<int16_t> convert(BufferList& list, const CaptureSourceFormat& format, uint32_t outChannels,
                             uint32_t* frames = nullptr) {
  // The converter is given no output size, so the buffer must have room for the largest cycle it
  // may write.
  std::vector<int16_t> out(size_t{kMaxCaptureFrames} * outChannels, 0x5a5a);
  const uint32_t n = convertCaptureCycle(list.get(), format, outChannels, out.data());
  if (frames) *frames = n;
  // Trimming to the reported frames makes a comparison with the expected vector check the frame
  // count too.
  out.resize(size_t{n} * outChannels);
  return out;
}

struct FloatCase {
  const char* what;
  std::vector<float> source;  // interleaved with sourceChannels
  uint32_t sourceChannels;
  uint32_t outChannels;
  std::vector<int16_t> expected;
};

TEST(SystemCaptureConversion, InterleavedFloatClampsTruncatesAndMixes) {
  // (0.5 - 0.25) * 0.5 * 32767 is 4095.875, which the cast cuts to 4095.
  const float mono = static_cast<float>(static_cast<int16_t>((0.5f + -0.25f) * 0.5f * 32767.0f));
  // Samples are clamped to -1..1 and scaled by 32767, so -2.0 gives -32767 and -32768 does not
  // occur; NaN of either sign counts as 1.0. The fraction is dropped: 0.25 gives 8191.75 and so
  // 8191, -0.75 gives -24575.25 and so -24575. In a mix the clamp comes before the average: NaN
  // and -3.0 become 1 and -1, which cancel to 0.
  const std::vector<FloatCase> cases = {
      {"out of range and NaN", {1.5f, -2.0f, kNaN, 0.0f}, 2, 2, {32767, -32767, 32767, 0}},
      {"truncation toward zero", {0.9999f, -0.9999f, 1e-5f, -1e-5f}, 2, 2,
       {static_cast<int16_t>(0.9999f * 32767.0f), static_cast<int16_t>(-0.9999f * 32767.0f), 0, 0}},
      {"a run long enough for the wide loop and its tail",
       {1.5f, -2.0f, kNaN, -kNaN, INFINITY, -INFINITY, 1.0f, -1.0f, 0.25f, -0.75f, -0.0f, 3e-5f},
       2, 2, {32767, -32767, 32767, 32767, 32767, -32767, 32767, -32767, 8191, -24575, 0, 0}},
      {"mix to one channel", {0.5f, -0.25f}, 2, 1, {static_cast<int16_t>(mono)}},
      {"mix clamps each side first", {2.0f, 2.0f, kNaN, -3.0f}, 2, 1, {32767, 0}},
      {"mono source doubles", {0.5f, -0.5f}, 1, 2, {16383, 16383, -16383, -16383}},
      {"mono source to one channel", {0.5f}, 1, 1, {16383}},
      {"only the first two of four channels", {0.5f, -0.5f, 1.0f, 1.0f}, 4, 2, {16383, -16383}},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.what);
    BufferList list;
    list.addPlane(c.source, c.sourceChannels);
    EXPECT_EQ(convert(list, kInterleavedFloat, c.outChannels), c.expected);
  }
}

TEST(SystemCaptureConversion, PlanarFloatTakesLeftAndRightPlanes) {
  BufferList list;
  list.addPlane(std::vector<float>{1.5f, 0.5f}, 1);
  list.addPlane(std::vector<float>{kNaN, -2.0f}, 1);
  list.addPlane(std::vector<float>{0.9f, 0.9f}, 1);  // a third plane is not used
  // The output alternates left and right: 1.5 and NaN both reach 32767 in the first frame, then
  // 0.5 and -2.0 give 16383 and -32767.
  EXPECT_EQ(convert(list, kPlanarFloat, 2), (std::vector<int16_t>{32767, 32767, 16383, -32767}));

  // A right plane shorter than the left one bounds the frames.
  BufferList uneven;
  uneven.addPlane(std::vector<float>{0.5f, 0.5f, 0.5f}, 1);
  uneven.addPlane(std::vector<float>{-0.5f}, 1);
  // Only one frame has both sides, and 0.5 with -0.5 averages to 0.
  EXPECT_EQ(convert(uneven, kPlanarFloat, 1), (std::vector<int16_t>{0}));

  // Non-interleaved float with a single buffer is read as interleaved.
  BufferList single;
  single.addPlane(std::vector<float>{0.5f, -0.5f}, 1);
  // The lone buffer has one channel, so its two samples are two frames, each doubled to both
  // sides.
  EXPECT_EQ(convert(single, kPlanarFloat, 2), (std::vector<int16_t>{16383, 16383, -16383, -16383}));
}

TEST(SystemCaptureConversion, Int16CopiesOrAveragesTowardZero) {
  BufferList stereo;
  stereo.addPlane(std::vector<int16_t>{-32768, -32767, 32767, 32767, 3, -6}, 2);
  // A plain copy keeps -32768, which the float path does not produce.
  EXPECT_EQ(convert(stereo, kInterleavedInt16, 2), (std::vector<int16_t>{-32768, -32767, 32767, 32767, 3, -6}));
  // The sums need more than 16 bits: 32767 + 32767 is 65534 before halving. -65535 / 2 drops its
  // half to give -32767, and (3 - 6) / 2 gives -1, not -2.
  EXPECT_EQ(convert(stereo, kInterleavedInt16, 1), (std::vector<int16_t>{-32767, 32767, -1}));

  BufferList mono;
  mono.addPlane(std::vector<int16_t>{-7, 12}, 1);
  EXPECT_EQ(convert(mono, kInterleavedInt16, 2), (std::vector<int16_t>{-7, -7, 12, 12}));
}

TEST(SystemCaptureConversion, LongCycleIsCutAt8192Frames) {
  // Each format gets 10000 frames: 10000 samples in each of two planes, or 20000 interleaved
  // samples in two channels.
  for (const CaptureSourceFormat& format : {kInterleavedFloat, kPlanarFloat, kInterleavedInt16}) {
    BufferList list;
    if (format.isFloat && format.isNonInterleaved) {
      list.addPlane(std::vector<float>(10000, 0.5f), 1);
      list.addPlane(std::vector<float>(10000, 0.5f), 1);
    } else if (format.isFloat) {
      list.addPlane(std::vector<float>(20000, 0.5f), 2);
    } else {
      list.addPlane(std::vector<int16_t>(20000, 100), 2);
    }
    uint32_t frames = 0;
    const std::vector<int16_t> out = convert(list, format, 2, &frames);
    EXPECT_EQ(frames, 8192u);
    // The last sample must be converted audio, not the marker, so the cut cycle is filled to its
    // end.
    EXPECT_EQ(out.back(), format.isFloat ? 16383 : 100);
  }
}

TEST(SystemCaptureConversion, NothingForUnusableInput) {
  struct Case {
    const char* what;
    CaptureSourceFormat format;
    BufferList list;
  };
  std::vector<Case> cases(6);
  cases[0] = {"24-bit integer", {false, false, 24}, {}};
  // 60 bytes are ten whole frames of two 3-byte samples, so the sample width is the reason for
  // refusal, not a lack of data.
  cases[0].list.addPlane(std::vector<uint8_t>(60, 1), 2);
  cases[1] = {"non-interleaved 16-bit", {false, true, 16}, {}};
  cases[1].list.addPlane(std::vector<int16_t>(10, 1), 1);
  cases[1].list.addPlane(std::vector<int16_t>(10, 1), 1);
  cases[2] = {"no buffers", kInterleavedFloat, {}};
  cases[3] = {"no data", kInterleavedFloat, {}};
  cases[3].list.addPlane(std::vector<float>{}, 2);
  cases[4] = {"less than one frame", kInterleavedFloat, {}};
  // One float is 4 bytes, half of a two-channel frame.
  cases[4].list.addPlane(std::vector<float>{0.5f}, 2);
  cases[5] = {"planar right plane without data", kPlanarFloat, {}};
  cases[5].list.addPlane(std::vector<float>{0.5f}, 1);
  // The left plane holds a full frame, but this one has a null pointer and zero bytes, so no frame
  // has both sides.
  cases[5].list.addPlane(std::vector<float>{}, 1);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int16_t> out(size_t{kMaxCaptureFrames} * 2, 0x5a5a);
    EXPECT_EQ(convertCaptureCycle(c.list.get(), c.format, 2, out.data()), 0u);
    EXPECT_EQ(out[0], 0x5a5a);
  }
  // The null list has to be noticed before the output pointer is used, as that is null too.
  EXPECT_EQ(convertCaptureCycle(nullptr, kInterleavedFloat, 2, nullptr), 0u);
}

// Formats that share a path's shape but not its sample encoding: read as if
// they were 32-bit floats or signed little-endian 16-bit integers they would
// come out as full-scale noise, so they must yield nothing.
TEST(SystemCaptureConversion, NothingForSampleEncodingsItCannotRead) {
  struct Case {
    const char* what;
    AudioFormatFlags flags;
    uint32_t bits;
    uint32_t planes;
  };
  const AudioFormatFlags packedFloat = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  const AudioFormatFlags packedInt = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  const Case cases[] = {
      {"64-bit float", packedFloat, 64, 1},
      {"64-bit float, planar", packedFloat | kAudioFormatFlagIsNonInterleaved, 64, 2},
      {"16-bit float", packedFloat, 16, 1},
      {"big-endian 32-bit float", packedFloat | kAudioFormatFlagIsBigEndian, 32, 1},
      {"unsigned 16-bit", kAudioFormatFlagIsPacked, 16, 1},
      {"big-endian 16-bit", packedInt | kAudioFormatFlagIsBigEndian, 16, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudioStreamBasicDescription description{};
    description.mSampleRate = 48000;
    description.mFormatID = kAudioFormatLinearPCM;
    description.mFormatFlags = c.flags;
    description.mBitsPerChannel = c.bits;
    description.mChannelsPerFrame = 2;
    // A single plane is declared as two interleaved channels, two planes as one channel each. At
    // 4096 bytes a plane, even 64-bit stereo has 256 whole frames, so a zero result cannot come
    // from short input.
    BufferList list;
    // Bytes that are valid, non-silent audio in every encoding tried.
    for (uint32_t i = 0; i < c.planes; ++i) list.addPlane(std::vector<uint8_t>(4096, 0x3f), c.planes == 1 ? 2 : 1);
    std::vector<int16_t> out(size_t{kMaxCaptureFrames} * 2, 0x5a5a);
    EXPECT_EQ(convertCaptureCycle(list.get(), captureSourceFormat(description), 2, out.data()), 0u);
    EXPECT_EQ(out[0], 0x5a5a);
  }
  // The flags of the formats that are read still select their paths.
  AudioStreamBasicDescription native{};
  // The rate, format ID and channel count stay zero here, so the one frame expected below rests on
  // the flags, the bit depth and the plane's own channel count.
  native.mFormatFlags = packedInt;
  native.mBitsPerChannel = 16;
  BufferList list;
  list.addPlane(std::vector<int16_t>{-7, 12}, 2);
  std::vector<int16_t> out(size_t{kMaxCaptureFrames} * 2, 0x5a5a);
  EXPECT_EQ(convertCaptureCycle(list.get(), captureSourceFormat(native), 2, out.data()), 1u);
  EXPECT_EQ(out[1], 12);
}

}  // namespace
