// What audio-ctl may ask of a running server, at and past its limits:
// absurd devices and files get one clear refusal each and the server goes on;
// a recording that hits a full disk says so and leaves a valid WAV file; a
// reply far larger than one packet still arrives whole.
#include "PrivateServer.h"

#include "wire/WireMessage.h"
#include "wire/WireSocket.h"

#include <AudioToolbox/AudioQueue.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks a private server's limits, mostly by running audio-ctl against its socket, and over one
// raw connection where a single process has to make many requests. Each test gets a fresh server
// with one input and one output device, and keeps its files in that server's folder. The audio
// tests play through output queues in this process, whose callbacks refill and requeue their
// buffers, while the server records the speakers to a WAV file. They stop the queues first, then
// the recording, and only then read the file back.
const char* kWorld = R"({"devices": [
  {"name": "Mic", "uid": "mic", "input": [1]},
  {"name": "Speakers", "uid": "spk", "output": [2]}
]})";

class ServerLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start(kWorld, {"--test-controls"})); }
  // Returns the command's exit code, which these tests expect to be 0 for success and 1 for a
  // refusal. The socket is named explicitly, so the command reaches this fixture's server.
  int ctl(const std::string& args, std::string* out = nullptr) {
    return runCommand(std::string(AUDIO_CTL_BIN) + " --socket " + server.socketPath() + " " + args, out);
  }
  PrivateServer server;
};

// The single quotes keep the JSON together as one argument, so neither parameter may contain one.
// extra is pasted in as finished members: "slow" with "input": [1] gives {"name": "slow", "uid":
// "slow", "input": [1]}.
std::string deviceJson(const std::string& uid, const std::string& extra) {
  return "'{\"name\": \"" + uid + "\", \"uid\": \"" + uid + "\", " + extra + "}'";
}

TEST_F(ServerLimitsTest, AbsurdDevicesAndFilesAreRefusedAndTheServerGoesOn) {
  std::string manyStreams = "\"input\": [64";
  // Starts at 1 because the first 64 is already in the string: 20000 entries, or 1280000 channels
  // against the 64 allowed.
  for (int i = 1; i < 20000; ++i) manyStreams += ",64";
  manyStreams += "]";
  struct Case {
    const char* what;
    std::string args;
    const char* fault;
  };
  // An @ before the path makes audio-ctl take the JSON from a file. In the third case 16 frames at
  // 768000 Hz last about 0.02 ms, far below the 0.25 ms minimum.
  const Case cases[] = {
      {"20000 streams of 64 channels", "add-device @" + server.dir() + "/streams.json", "at most 64 channels in all"},
      {"a device at 1 Hz", "add-device " + deviceJson("slow", "\"input\": [1], \"sampleRate\": 1"),
       "sampleRate: expected a rate from 1000 to 768000"},
      {"16-frame cycles at 768 kHz", "add-device " + deviceJson("fast", "\"input\": [1], \"sampleRate\": 768000, \"bufferFrames\": 16"),
       "a cycle must last at least 0.25 ms"},
      {"injecting an endless file", "inject mic /dev/zero", "not a regular file"},
      // Opened under the state lock: a fifo nobody reads must not hold it.
      {"recording into a fifo", "record spk " + server.dir() + "/fifo", "not a regular file"},
      {"recording into a device", "record spk /dev/null", "not a regular file"},
  };
  ASSERT_EQ(mkfifo((server.dir() + "/fifo").c_str(), 0600), 0);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // audio-ctl reads it.
  std::ofstream(server.dir() + "/streams.json") << "{\"name\": \"Many\", \"uid\": \"many\", " << manyStreams << "}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    EXPECT_EQ(ctl(c.args, &out), 1) << out;
    EXPECT_NE(out.find(c.fault), std::string::npos) << out;
  }
  std::string list;
  // The listing proves that the server still answers, and the two searches that a refused device
  // leaves nothing behind.
  ASSERT_EQ(ctl("list", &list), 0) << list;
  EXPECT_EQ(list.find("many"), std::string::npos);
  EXPECT_EQ(list.find("slow"), std::string::npos);
}

TEST_F(ServerLimitsTest, ListsFarLargerThanOnePacketArriveWhole) {
  // 256 devices (the server's limit) with 4096-byte names: a list of about a megabyte.
  const std::string name(4000, 'n');
  for (int i = 0; i < 254; ++i) {
    const std::string uid = "big-" + std::to_string(i);
    // Each call is a process of its own, so the limit of eight added devices per process does not
    // apply. The 254 devices and the two of the starting world make 256.
    ASSERT_EQ(ctl("add-device '{\"name\": \"" + name + "\", \"uid\": \"" + uid + "\", \"input\": [1]}'"), 0) << uid;
  }
  std::string out;
  EXPECT_EQ(ctl("add-device " + deviceJson("one-too-many", "\"input\": [1]"), &out), 1);
  EXPECT_NE(out.find("256 devices"), std::string::npos) << out;
  std::string list;
  ASSERT_EQ(ctl("list", &list), 0) << list.substr(0, 200);
  // The names alone come to 254 times 4000, or 1016000 bytes.
  EXPECT_GT(list.size(), 1000000u);
  // The first, middle and last added device; the closing quote keeps big-0 from matching a longer
  // UID.
  for (int i : {0, 127, 253}) EXPECT_NE(list.find("uid=\"big-" + std::to_string(i) + "\""), std::string::npos) << i;
}

// One client process that adds devices without end (a flood of requests
// did) would fill the server's device table: every other client's listing
// then reads hundreds of devices. It gets eight at a time; other processes
// add theirs, and a removal makes room again.
TEST_F(ServerLimitsTest, OneProcessHasAtMostEightAddedDevicesAtATime) {
  // One connection serves all the direct requests, so they count as one process; each audio-ctl
  // run is another.
  int fd = audiowire::connectTo(server.socketPath(), 1000);
  ASSERT_GE(fd, 0);
  uint32_t request = 1;
  // Sends one request and waits up to 5 seconds for its reply. Returns -1 if either fails,
  // otherwise the status, which comes first in the reply. The text after it is read only if the
  // caller wants it, as the greeting does not.
  auto ask = [&](audiowire::MessageWriter& w, std::string* text) {
    std::vector<uint8_t> reply;
    if (!audiowire::sendPacket(fd, w.bytes()) || audiowire::recvPacket(fd, reply, nullptr, 5000) != audiowire::RecvResult::Packet)
      return -1;
    audiowire::MessageReader r(reply.data(), reply.size());
    const int32_t status = r.getI32();
    if (text) *text = r.getString();
    return static_cast<int>(status);
  };
  audiowire::MessageWriter hello(audiowire::MessageType::Hello, request++);
  hello.putU32(audiowire::kProtocolVersion);
  ASSERT_EQ(ask(hello, nullptr), 0);
  auto add = [&](const std::string& uid, std::string* text = nullptr) {
    audiowire::MessageWriter w(audiowire::MessageType::ControlAddDevice, request++);
    w.putString("{\"name\": \"" + uid + "\", \"uid\": \"" + uid + "\", \"input\": [1]}");
    return ask(w, text);
  };
  for (int i = 0; i < 8; ++i) ASSERT_EQ(add("own-" + std::to_string(i)), 0) << i;
  std::string refusal;
  EXPECT_NE(add("own-8", &refusal), 0);
  EXPECT_EQ(refusal, "this process has added 8 devices already");
  EXPECT_EQ(ctl("add-device " + deviceJson("another-process", "\"input\": [1]")), 0);
  // The removal comes from another process and still frees a place for this one: the limit counts
  // devices that exist, not additions made.
  ASSERT_EQ(ctl("remove-device own-3"), 0);
  // The UID refused before is accepted now, so the refusal did not reserve it.
  EXPECT_EQ(add("own-8"), 0);
  close(fd);
  std::string list;
  ASSERT_EQ(ctl("list", &list), 0);
  for (const char* uid : {"own-0", "own-8", "another-process"}) EXPECT_NE(list.find(std::string("uid=\"") + uid + "\""), std::string::npos) << uid;
}

void silentOutput(void*, AudioQueueRef q, AudioQueueBufferRef b) {
  std::memset(b->mAudioData, 0x11, b->mAudioDataBytesCapacity);  // not silence: every byte is data
  b->mAudioDataByteSize = b->mAudioDataBytesCapacity;
  AudioQueueEnqueueBuffer(q, b, 0, nullptr);
}

// Copies the bytes because the offset need not be aligned for a uint32_t. The value is read in the
// host's byte order, which has to be little-endian to match WAV, and the caller makes sure that
// four bytes exist at that offset.
uint32_t le32(const std::vector<char>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST_F(ServerLimitsTest, RecordingToAFullDiskFailsSaysSoAndKeepsAValidFile) {
  const std::string path = server.dir() + "/played.wav";
  const AudioStreamBasicDescription format{48000, kAudioFormatLinearPCM,
                                           kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
                                           4, 1, 4, 2, 16, 0};
  AudioQueueRef q = nullptr;
  ASSERT_EQ(AudioQueueNewOutput(&format, silentOutput, nullptr, nullptr, nullptr, 0, &q), 0);
  for (int i = 0; i < 3; ++i) {
    AudioQueueBufferRef b = nullptr;
    // 1920 bytes are 480 stereo frames of 4 bytes, or 10 ms at 48 kHz.
    ASSERT_EQ(AudioQueueAllocateBuffer(q, 1920, &b), 0);
    // Calling the callback by hand fills and enqueues the buffer, so the queue has audio before it
    // starts.
    silentOutput(nullptr, q, b);
  }
  ASSERT_EQ(AudioQueueStart(q, nullptr), 0);
  ASSERT_EQ(ctl("record spk " + path), 0);
  // From now on the server may write no more than 64 KB into any file (its
  // rings, memfds too, are made by now): a disk that fills up a third of a
  // second into the recording.
  rlimit limit{64 * 1024, 64 * 1024};
  // Past this size a write fails with EFBIG, whose text is the "File too large" expected below.
  // 65536 bytes less the 44 of the header hold 16373 frames, about 0.34 s.
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  // 1.2 seconds of this format are about 230 KB, well past the limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  AudioQueueStop(q, true);
  AudioQueueDispose(q, true);

  std::string out;
  EXPECT_EQ(ctl("stop-recording spk", &out), 1) << out;
  EXPECT_NE(out.find("File too large"), std::string::npos) << out;
  std::ifstream f(path, std::ios::binary);
  std::vector<char> wav((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_GE(wav.size(), 44u);
  EXPECT_LE(wav.size(), 64u * 1024);
  // Offset 40 holds the size of the data and offset 4 that of everything after the first 8 bytes.
  // A file of exactly 65536 bytes would have 65492 and 65528 there.
  EXPECT_EQ(le32(wav, 40), wav.size() - 44) << "the data size in the header is the data in the file";
  EXPECT_EQ(le32(wav, 4), wav.size() - 8);
  EXPECT_EQ((wav.size() - 44) % 4, 0u) << "whole stereo 16-bit frames";
  EXPECT_EQ(ctl("list"), 0) << "the server goes on";
}

// Any sum with a NaN is NaN, so one such client could spoil each mixed sample it takes part in.
// Needs a queue whose format is float.
void nanOutput(void*, AudioQueueRef q, AudioQueueBufferRef b) {
  float* samples = static_cast<float*>(b->mAudioData);
  for (size_t i = 0; i < b->mAudioDataBytesCapacity / sizeof(float); ++i)
    samples[i] = std::numeric_limits<float>::quiet_NaN();
  b->mAudioDataByteSize = b->mAudioDataBytesCapacity;
  AudioQueueEnqueueBuffer(q, b, 0, nullptr);
}

void quarterOutput(void*, AudioQueueRef q, AudioQueueBufferRef b) {
  int16_t* samples = static_cast<int16_t*>(b->mAudioData);
  for (size_t i = 0; i < b->mAudioDataBytesCapacity / 2; ++i) samples[i] = 8192;  // 0.25
  b->mAudioDataByteSize = b->mAudioDataBytesCapacity;
  AudioQueueEnqueueBuffer(q, b, 0, nullptr);
}

// Primes three buffers of 480 frames, 10 ms each at 48 kHz, by calling the callback directly, then
// starts the queue. Returns null if a step fails; otherwise the caller has to stop and dispose of
// the queue.
AudioQueueRef startOutput(const AudioStreamBasicDescription& format, AudioQueueOutputCallback fill) {
  AudioQueueRef q = nullptr;
  if (AudioQueueNewOutput(&format, fill, nullptr, nullptr, nullptr, 0, &q) != 0) return nullptr;
  for (int i = 0; i < 3; ++i) {
    AudioQueueBufferRef b = nullptr;
    if (AudioQueueAllocateBuffer(q, 480 * format.mBytesPerFrame, &b) != 0) return nullptr;
    fill(nullptr, q, b);
  }
  return AudioQueueStart(q, nullptr) == 0 ? q : nullptr;
}

TEST_F(ServerLimitsTest, OneClientsNaNDoesNotSilenceTheMix) {
  const std::string path = server.dir() + "/mix.wav";
  ASSERT_EQ(ctl("record spk " + path), 0);
  const AudioStreamBasicDescription floats{48000, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                           8, 1, 8, 2, 32, 0};
  const AudioStreamBasicDescription shorts{48000, kAudioFormatLinearPCM,
                                           kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 4, 1, 4, 2, 16, 0};
  AudioQueueRef poisoned = startOutput(floats, nanOutput);
  AudioQueueRef fine = startOutput(shorts, quarterOutput);
  ASSERT_TRUE(poisoned && fine);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  for (AudioQueueRef q : {poisoned, fine}) {
    AudioQueueStop(q, true);
    AudioQueueDispose(q, true);
  }
  ASSERT_EQ(ctl("stop-recording spk"), 0);
  std::ifstream f(path, std::ios::binary);
  std::vector<char> wav((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_GT(wav.size(), 44u);
  size_t heard = 0;
  // Skips the 44-byte header and reads one 16-bit sample at a time; the bound keeps the copy
  // inside the file.
  for (size_t at = 44; at + 2 <= wav.size(); at += 2) {
    int16_t v;
    std::memcpy(&v, wav.data() + at, 2);
    // Only the exact value counts, so the other client must add nothing to the sample and 0.25
    // must come through the mix unchanged.
    if (v == 8192) ++heard;
  }
  // A fifth of a second of the well-behaved client's audio (of about 0.8 s
  // played), whatever the other sent.
  EXPECT_GT(heard, 19200u) << "of " << (wav.size() - 44) / 2 << " samples";
}

}  // namespace
