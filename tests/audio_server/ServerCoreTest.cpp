// The server's own parts in-process, at their limits: world files and added
// devices outside the device limits, injected audio that must not pile up,
// and WAV writing that meets a full disk.
#include "world/InputSignal.h"
#include "world/WavFile.h"
#include "world/WorldFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace audioserver {
namespace {

// Wraps the given members in a world of one device. They come after the short name and uid, so the
// case with a 5000-byte name gives "name" a second time, and that later one has to be refused.
std::string device(const std::string& members) {
  return R"({"devices": [{"name": "D", "uid": "d", )" + members + "}]}";
}

// Each text breaks one limit, and the refusal must contain the path of the member at fault. The
// loops go one past a limit where that is cheap: 48000 plus 64 more rates make 65, and 257 devices
// exceed 256. Cycle length is frames over rate, checked for available rates too: 64 frames last
// 1.33 ms at 48000 Hz but only 0.17 ms at 384000 Hz.
TEST(WorldLimits, EachLimitHasOneRefusalNamingTheMember) {
  std::string channels = "[64";
  for (int i = 1; i < 20000; ++i) channels += ",64";
  channels += "]";
  std::string rates = "[48000";
  for (int i = 1; i < 65; ++i) rates += "," + std::to_string(8000 + i);
  rates += "]";
  std::string devices = R"({"devices": [)";
  for (int i = 0; i < 257; ++i) devices += std::string(i ? "," : "") + R"({"name": "D", "uid": "d)" + std::to_string(i) + "\"}";
  devices += "]}";
  struct Case {
    const char* what;
    std::string world;
    const char* fault;
  };
  const Case cases[] = {
      {"20000 streams", device("\"input\": " + channels), "devices[0].input: at most 64 channels in all"},
      {"65 channels as one number", device("\"output\": 65"), "devices[0].output: at most 64 channels in all"},
      {"1 Hz", device("\"sampleRate\": 1"), "devices[0].sampleRate: expected a rate from 1000 to 768000"},
      {"a million Hz", device("\"sampleRate\": 1000000"), "devices[0].sampleRate"},
      {"an available rate of 1 Hz", device("\"sampleRate\": 48000, \"availableRates\": [1, 48000]"),
       "devices[0].availableRates[0]"},
      {"65 available rates", device("\"availableRates\": " + rates), "devices[0].availableRates: at most 64 rates"},
      {"16 frames at 768 kHz", device("\"sampleRate\": 768000, \"bufferFrames\": 16"),
       "devices[0].bufferFrames: 16 frames at 768000 Hz"},
      {"a cycle too short at another available rate",
       device("\"sampleRate\": 48000, \"availableRates\": [48000, 384000], \"bufferFrames\": 64"),
       "64 frames at 384000 Hz"},
      {"a name of 5000 bytes", device("\"name\": \"" + std::string(5000, 'x') + "\""), "devices[0].name: at most 4096"},
      {"257 devices", devices, "devices: at most 256 devices"},
      {"5 MiB of world", R"({"devices": [], "defaultInput": ")" + std::string(5 << 20, 'u') + "\"}", "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World world;
    const std::string fault = parseWorldText(c.world, "w.json", world);
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault.substr(0, 300);
  }
  // At the limits themselves a device is fine.
  for (const char* members : {R"("input": [32, 32], "sampleRate": 48000, "bufferFrames": 16)",
                               R"("output": 64, "sampleRate": 1000, "bufferFrames": 8192)",
                               R"("input": [1], "sampleRate": 768000, "bufferFrames": 8192)"}) {
    // An empty string means the world was accepted. The first device sits at two limits: 32 + 32
    // is 64 channels over two streams, and 16 frames at 48000 Hz last 0.33 ms.
    World world;
    EXPECT_EQ(parseWorldText(device(members), "w", world), "") << members;
  }
}

WavData tone(size_t frames) {
  WavData w;
  w.sampleRate = 48000;
  w.channels = 1;
  w.samples.assign(frames, 0.25f);
  return w;
}

// Each tone is 1000 frames but just 64 are rendered before the next is injected, so without
// freeing, the held count would climb towards 40.
TEST(InjectedAudio, IsFreedOncePlayedOrReplaced) {
  InputSignal signal;
  ASSERT_EQ(signal.configure({}, 1), "");
  std::vector<float> out(64);
  // 40 injections, each cut short by the next: at most the playing one and
  // the waiting one are held.
  for (int i = 0; i < 40; ++i) {
    signal.inject(tone(1000));
    signal.render(i * 64.0, 48000, 64, 1, out.data());
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_LE(signal.heldInjections(), 2u) << i;
  }
  // Played out: nothing left once reclaimed.
  for (int i = 0; i < 20; ++i) signal.render(0, 48000, 64, 1, out.data());
  EXPECT_EQ(out[63], 0.f);
  // The count is checked only after this call, since a finished injection may be held until it is
  // reclaimed.
  signal.reclaim();
  EXPECT_EQ(signal.heldInjections(), 0u);
}

TEST(WavFiles, ReadingRefusesWhatIsNoBoundedRegularFile) {
  WavData w;
  EXPECT_NE(readWav("/dev/zero", w).find("not a regular file"), std::string::npos);
  char path[] = "/tmp/wav-limit-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The file starts with a RIFF/WAVE signature and is one byte over the limit, so the size is what
  // the refusal has to name.
  ASSERT_EQ(write(fd, "RIFF\0\0\0\0WAVE", 12), 12);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kMaxWavBytes) + 1), 0);  // sparse: no disk used
  close(fd);
  EXPECT_NE(readWav(path, w).find("larger than 64 MiB"), std::string::npos);
  unlink(path);
}

// Copies the four bytes because the offset need not be aligned for a uint32_t. The value comes out
// in host byte order, so this suits a little-endian host; the caller checks that the buffer
// reaches at + 4.
uint32_t le32(const std::vector<char>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// /dev/full can be opened but fails every write with "no space", so open() has to write something
// itself, and report it, to return false here.
TEST(WavFiles, AWriteThatFailsLeavesAHeaderMatchingTheData) {
  EXPECT_FALSE(WavWriter().open("/dev/full", 48000, 2));

  char path[] = "/tmp/wav-full-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // A file size limit stands for a full disk: the write that crosses it is cut short.
  struct sigaction ignore {}, saved{};
  // By default SIGXFSZ ends the process; ignored, the write over the limit returns short or fails
  // with EFBIG, which the writer can report.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &saved);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // The limit falls inside a frame on purpose: 10001 - 44 header bytes leaves 9957, which is 2489
  // frames of 4 bytes and one byte over. Only the soft limit is lowered, so it can be raised again
  // below.
  rlimit small{10001, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  WavWriter writer;
  const bool opened = writer.open(path, 48000, 2);
  std::vector<float> samples(4000, 0.5f);
  bool first = opened && writer.append(samples.data(), samples.size());  // 8000 bytes: fits
  bool second = opened && writer.append(samples.data(), samples.size());  // crosses the limit
  bool third = opened && writer.append(samples.data(), samples.size());
  const std::string error = writer.error();
  // Closed while the limit still holds, so the header must be right without the file growing any
  // further.
  writer.close();
  // The limit and the signal handler belong to the whole process, so both are restored before the
  // first ASSERT that could leave the test early.
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &saved, nullptr);

  ASSERT_TRUE(opened);
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_FALSE(third);
  EXPECT_NE(error.find("File too large"), std::string::npos) << error;
  std::ifstream f(path, std::ios::binary);
  std::vector<char> wav((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  unlink(path);
  // The first append must be there in full: 4000 samples of 2 bytes after a 44-byte header. This
  // also keeps the header reads below inside the buffer.
  ASSERT_GE(wav.size(), 44u + 8000);
  EXPECT_LE(wav.size(), 10001u);
  EXPECT_EQ((wav.size() - 44) % 4, 0u) << "whole frames only";
  EXPECT_EQ(le32(wav, 40), wav.size() - 44);
  EXPECT_EQ(le32(wav, 4), wav.size() - 8);
}

}  // namespace
}  // namespace audioserver
