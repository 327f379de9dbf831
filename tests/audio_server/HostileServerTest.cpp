// The client library facing a server it should not trust: one in a folder
// others may enter, one run by another user (both must get nothing, not even
// a hello), and one that answers a stream request with values no device
// has (the client refuses the stream instead of sizing buffers from them).
#include "wire/SharedRing.h"
#include "wire/WireMessage.h"
#include "wire/WireSocket.h"

#include <AudioToolbox/AudioQueue.h>
#include <CoreAudio/AudioHardware.h>
#include <gtest/gtest.h>

#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

namespace {

using namespace audiowire;

constexpr uid_t kNobody = 65534;

// What the fake answers to StreamOpen.
struct StreamAnswer {
  const char* what;
  uint32_t streamID = 1;
  uint32_t device = 7;
  double rate = 48000;
  uint32_t channels = 1;
  uint32_t cycleFrames = 512;
  double ringRate = 48000;  // the rate the ring's header announces
  // Runs the stream's device: a cycle every 10 ms, each time setting the
  // ring's frames written to 2^64-1 first.
  bool rewriteWritten = false;
};

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// A server in a child process: listens at dir/server.sock (as `uid` from
// listen() on, which is what the client's peer check sees), answers Hello
// and StreamOpen as told and every other request with status 0, and writes
// one byte to its report pipe per packet received.
class FakeServer {
 public:
  FakeServer(mode_t folderMode, uid_t uid, StreamAnswer answer = {"sane"}) {
    char tmpl[] = "/tmp/hostile-server.XXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), folderMode);
    socket_ = dir_ + "/server.sock";
    int report[2], ready[2];
    if (pipe(report) != 0 || pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      close(ready[0]);
      serve(uid, answer, report[1], ready[1]);
      _exit(0);
    }
    close(report[1]);
    close(ready[1]);
    report_ = report[0];
    pollfd p{ready[0], POLLIN, 0};
    char c;
    up_ = poll(&p, 1, 5000) == 1 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    setenv("AUDIO_SERVER_SOCKET", socket_.c_str(), 1);
  }
  ~FakeServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) close(report_);
    nftw(dir_.c_str(), removeEntry, 8, FTW_DEPTH | FTW_PHYS);
  }
  bool up() const { return up_; }
  // Packets the fake has received so far.
  size_t packets() {
    size_t n = 0;
    char buf[256];
    pollfd p{report_, POLLIN, 0};
    while (poll(&p, 1, 50) == 1) {
      ssize_t got = read(report_, buf, sizeof buf);
      if (got <= 0) break;
      n += static_cast<size_t>(got);
    }
    packets_ += n;
    return packets_;
  }

 private:
  void serve(uid_t uid, const StreamAnswer& answer, int report, int ready) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    chmod(socket_.c_str(), 0666);
    if (uid != getuid() && setuid(uid) != 0) return;
    if (listen(fd, 8) != 0) return;
    (void)!write(ready, "r", 1);
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::vector<uint8_t> packet;
      SharedRing deviceRing;  // the stream whose device this fake runs
      SharedRingHeader* deviceHeader = nullptr;
      uint64_t sampleTime = 0;
      for (;;) {
        const RecvResult got = recvPacket(c, packet, nullptr, deviceHeader ? 10 : -1);
        if (got == RecvResult::TimedOut && deviceHeader) {
          deviceHeader->written.store(std::numeric_limits<uint64_t>::max());
          deviceRing.signalCycle(sampleTime += answer.cycleFrames, audiowire::RingCounter::written);
          continue;
        }
        if (got != RecvResult::Packet) break;
        (void)!write(report, "p", 1);
        MessageReader in(packet.data(), packet.size());
        MessageWriter out(MessageType::Reply, in.requestId());
        out.putI32(0);
        int attach = -1;
        SharedRing ring;
        if (in.type() == MessageType::Hello) {
          out.putU32(1);
        } else if (in.type() == MessageType::GetProperty) {
          out.putValue(PropertyValue::bytes("", 0));
        } else if (in.type() == MessageType::StreamOpen) {
          out.putU32(answer.streamID);
          out.putU32(answer.device);
          out.putF64(answer.rate);
          out.putU32(answer.channels);
          out.putU32(answer.cycleFrames);
          SharedRing& made = answer.rewriteWritten ? deviceRing : ring;
          if (made.create(1, 8192, answer.ringRate)) attach = made.fd();
          if (answer.rewriteWritten && attach >= 0) {
            void* p = mmap(nullptr, sizeof(SharedRingHeader), PROT_READ | PROT_WRITE, MAP_SHARED, attach, 0);
            if (p != MAP_FAILED) deviceHeader = static_cast<SharedRingHeader*>(p);
          }
        }
        sendPacket(c, out.bytes(), attach);
      }
      close(c);
    }
  }

  std::string dir_, socket_;
  pid_t pid_ = -1;
  int report_ = -1;
  size_t packets_ = 0;
  bool up_ = false;
};

OSStatus readDeviceList() {
  const AudioObjectPropertyAddress a{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  AudioObjectID ids[8];
  UInt32 size = sizeof ids;
  return AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids);
}

TEST(HostileServer, ServersOutsideAPrivateFolderOrOfAnotherUserHearNothing) {
  struct Case {
    const char* what;
    mode_t folderMode;
    uid_t uid;
  };
  const Case cases[] = {
      {"a folder others may enter", 0755, getuid()},
      {"a server run by another user", 0700, kNobody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server(c.folderMode, c.uid);
    ASSERT_TRUE(server.up());
    EXPECT_EQ(readDeviceList(), kAudioHardwareNotRunningError);
    EXPECT_EQ(server.packets(), 0u);
  }
  // The same fake in a private folder of this user is a server like any other.
  FakeServer trusted(0700, getuid());
  ASSERT_TRUE(trusted.up());
  EXPECT_EQ(readDeviceList(), 0);
  EXPECT_GT(trusted.packets(), 0u);
}

void ignoreInput(void*, AudioQueueRef, AudioQueueBufferRef, const AudioTimeStamp*, UInt32,
                 const AudioStreamPacketDescription*) {}

TEST(HostileServer, StreamRepliesOutsideTheDeviceLimitsAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  StreamAnswer answers[] = {
      {"cycle of 0xFFFFFFFF frames"},
      {"cycle of 0 frames"},
      {"cycle longer than the ring"},
      {"rate NaN"},
      {"rate 0"},
      {"no channels"},
      {"more channels than the ring"},
      {"no stream"},
      {"no device"},
      {"a NaN rate in the ring"},
  };
  answers[0].cycleFrames = 0xFFFFFFFF;
  answers[1].cycleFrames = 0;
  answers[2].cycleFrames = 8192 + 1;
  answers[3].rate = nan;
  answers[4].rate = 0;
  answers[5].channels = 0;
  answers[6].channels = 2;
  answers[7].streamID = 0;
  answers[8].device = 0;
  answers[9].ringRate = nan;
  const AudioStreamBasicDescription format{48000, kAudioFormatLinearPCM,
                                           kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
                                           2, 1, 2, 1, 16, 0};
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.what);
    FakeServer server(0700, getuid(), answer);
    ASSERT_TRUE(server.up());
    AudioQueueRef q = nullptr;
    ASSERT_EQ(AudioQueueNewInput(&format, ignoreInput, nullptr, nullptr, nullptr, 0, &q), 0);
    AudioQueueBufferRef b = nullptr;
    ASSERT_EQ(AudioQueueAllocateBuffer(q, 960, &b), 0);
    ASSERT_EQ(AudioQueueEnqueueBuffer(q, b, 0, nullptr), 0);
    EXPECT_NE(AudioQueueStart(q, nullptr), 0);
    AudioQueueDispose(q, true);
  }
  // The fake's sane answer does start a queue: the refusals above are the checks'.
  FakeServer sane(0700, getuid());
  ASSERT_TRUE(sane.up());
  AudioQueueRef q = nullptr;
  ASSERT_EQ(AudioQueueNewInput(&format, ignoreInput, nullptr, nullptr, nullptr, 0, &q), 0);
  EXPECT_EQ(AudioQueueStart(q, nullptr), 0);
  AudioQueueStop(q, true);
  AudioQueueDispose(q, true);
}

void countAndRequeue(void* frames, AudioQueueRef q, AudioQueueBufferRef b, const AudioTimeStamp*, UInt32,
                     const AudioStreamPacketDescription*) {
  static_cast<std::atomic<uint64_t>*>(frames)->fetch_add(b->mAudioDataByteSize / 2);
  b->mAudioDataByteSize = 0;
  AudioQueueEnqueueBuffer(q, b, 0, nullptr);
}

// A server that rewrites its ring's counters (frames written 2^64-1) would
// make every read find a full ring, for ever: an input queue handed its owner
// (capture-device) audio as fast as the owner took it. Counters no device
// produces are the server gone: the queue goes on at the real-time pace.
TEST(HostileServer, RingCountersNoDeviceProducesAreTheServerGone) {
  StreamAnswer answer{"written = 2^64-1"};
  answer.rewriteWritten = true;
  FakeServer server(0700, getuid(), answer);
  ASSERT_TRUE(server.up());
  const AudioStreamBasicDescription format{48000, kAudioFormatLinearPCM,
                                           kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
                                           2, 1, 2, 1, 16, 0};
  std::atomic<uint64_t> frames{0};
  AudioQueueRef q = nullptr;
  ASSERT_EQ(AudioQueueNewInput(&format, countAndRequeue, &frames, nullptr, nullptr, 0, &q), 0);
  for (int i = 0; i < 3; ++i) {
    AudioQueueBufferRef b = nullptr;
    ASSERT_EQ(AudioQueueAllocateBuffer(q, 960, &b), 0);
    ASSERT_EQ(AudioQueueEnqueueBuffer(q, b, 0, nullptr), 0);
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(AudioQueueStart(q, nullptr), 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t delivered = frames.load();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  AudioQueueStop(q, true);
  AudioQueueDispose(q, true);
  // Real time allows 48000 frames a second, plus what one ring (8192 frames)
  // and the three buffers held; twice that is no device's pace.
  EXPECT_LE(delivered, static_cast<uint64_t>(2 * (48000 * seconds + 8192 + 3 * 480)));
  EXPECT_GT(delivered, 0u) << "the owner still gets its buffers back (as silence)";
}

}  // namespace
