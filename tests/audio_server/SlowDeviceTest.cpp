// A device whose IO cycle lasts minutes (a rate of 1 Hz): closing its last
// stream, the requests of every other client meanwhile, and SIGTERM must not
// wait for its next cycle.
#include "PrivateServer.h"

#include "wire/WireMessage.h"
#include "wire/WireSocket.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace audiowire;
using Clock = std::chrono::steady_clock;

// Far below the minutes that the old waits took; loose enough for a loaded machine.
constexpr auto kPrompt = std::chrono::seconds(3);

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One request connection speaking the wire protocol directly.
class WireClient {
 public:
  explicit WireClient(const std::string& socket) : fd_(connectTo(socket, 1000)) {
    MessageWriter w(MessageType::Hello, nextId_++);
    w.putU32(kProtocolVersion);
    std::vector<uint8_t> reply;
    ok_ = fd_ >= 0 && sendPacket(fd_, w.bytes()) && recvPacket(fd_, reply, nullptr, 5000) == RecvResult::Packet;
  }
  ~WireClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

  // Opens an input stream on the device; 0 on failure.
  uint32_t openInput(uint32_t device) {
    MessageWriter w(MessageType::StreamOpen, nextId_++);
    w.putU32(device);
    w.putU32(1);
    std::vector<uint8_t> reply;
    int ring = -1;
    if (!sendPacket(fd_, w.bytes()) || recvPacket(fd_, reply, &ring, 5000) != RecvResult::Packet) return 0;
    if (ring >= 0) close(ring);
    MessageReader in(reply.data(), reply.size());
    return in.getI32() == 0 ? in.getU32() : 0;
  }
  // The close's status; -1 when no reply came within 5 s.
  OSStatus close(uint32_t stream) {
    MessageWriter w(MessageType::StreamClose, nextId_++);
    w.putU32(stream);
    std::vector<uint8_t> reply;
    if (!sendPacket(fd_, w.bytes()) || recvPacket(fd_, reply, nullptr, 5000) != RecvResult::Packet)
      return -1;
    MessageReader in(reply.data(), reply.size());
    return in.getI32();
  }

 private:
  int fd_;
  bool ok_ = false;
  uint32_t nextId_ = 1;
};

class SlowDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start(R"({"devices": []})"));
    ctl = std::string(AUDIO_CTL_BIN) + " --socket " + server.socketPath() + " ";
    // A 512-frame cycle at 1 Hz lasts 512 s; should the server refuse such
    // rates, a 1000 Hz device with 8192-frame cycles (8 s) shows the same.
    for (const char* device : {R"('{"name": "Slow", "uid": "slow", "input": [1], "sampleRate": 1, "availableRates": [1]}')",
                               R"('{"name": "Slow", "uid": "slow", "input": [1], "sampleRate": 1000, "bufferFrames": 8192}')"}) {
      std::string out;
      if (runCommand(ctl + "add-device " + device, &out) == 0) {
        deviceID = static_cast<uint32_t>(std::strtoul(out.c_str(), nullptr, 10));
        break;
      }
    }
    ASSERT_NE(deviceID, 0u);
  }
  PrivateServer server;
  std::string ctl;
  uint32_t deviceID = 0;
};

TEST_F(SlowDeviceTest, ClosingTheLastStreamIsPromptAndOthersAreServedMeanwhile) {
  WireClient client(server.socketPath());
  ASSERT_TRUE(client.ok());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const uint32_t stream = client.openInput(deviceID);
    ASSERT_NE(stream, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the IO thread is asleep in its first cycle
    const auto start = Clock::now();
    std::thread other([&] {
      std::string out;
      EXPECT_EQ(runCommand(ctl + "list", &out), 0) << out;
    });
    EXPECT_EQ(client.close(stream), 0);
    EXPECT_LT(Clock::now() - start, kPrompt) << "close took " << secondsSince(start) << " s";
    other.join();
    EXPECT_LT(Clock::now() - start, kPrompt) << "another client waited " << secondsSince(start) << " s";
  }
}

TEST_F(SlowDeviceTest, SigtermEndsTheServerWhileTheDeviceRuns) {
  WireClient client(server.socketPath());
  ASSERT_TRUE(client.ok());
  ASSERT_NE(client.openInput(deviceID), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const pid_t pid = server.pid();
  const auto start = Clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(ended, pid) << "still running after SIGTERM";
  EXPECT_LT(Clock::now() - start, kPrompt) << "ended " << secondsSince(start) << " s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  server.forget();
}

}  // namespace
