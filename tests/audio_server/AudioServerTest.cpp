// The audio server and its client library in-process: properties and
// strings, listeners, clients that misbehave, and a missing server.
#include "PrivateServer.h"

#include "wire/WireMessage.h"
#include "wire/WireSocket.h"

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CFSupport.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives a private audio server from three sides: the CoreAudio calls made in this process, the
// audio-ctl program run as a separate client process, and raw sockets carrying hand-built packets.
// The fixture starts a fresh server from this world for each of its tests, so a default or a rate
// changed in one test cannot leak into the next. The two tests outside the fixture run without it:
// one forks a child that looks for a socket that does not exist, the other starts the server
// program on broken world files and reads its exit code and output.
const char* kWorld = R"({
  "devices": [
    {"name": "Mic", "uid": "mic", "input": [1]},
    {"name": "Second Mic", "uid": "mic-2", "input": [2], "availableRates": [44100, 48000]},
    {"name": "Speakers", "uid": "spk", "output": [2]}
  ],
  "defaultInput": "mic", "defaultOutput": "spk"
})";

AudioObjectPropertyAddress global(AudioObjectPropertySelector s) {
  return {s, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// The UID travels as the qualifier: the call gets the address of the reference and the size of the
// reference, not of the text. s owns the string until the function returns, so q stays valid
// during the call. A failed call and a UID without a device both come back as 0.
AudioObjectID deviceForUID(const char* uid) {
  CFOwned<CFStringRef> s(cfStringFromUtf8(uid));
  CFStringRef q = s.get();
  AudioObjectID id = 0;
  UInt32 size = sizeof id;
  auto a = global(kAudioHardwarePropertyTranslateUIDToDevice);
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof q, &q, &size, &id) != 0) return 0;
  return id;
}

AudioObjectID defaultInput() {
  auto a = global(kAudioHardwarePropertyDefaultInputDevice);
  AudioObjectID id = 0;
  UInt32 size = sizeof id;
  return AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &id) == 0 ? id : 0;
}

class AudioServerTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a server
  // that did not start.
  void SetUp() override { ASSERT_TRUE(server.start(kWorld)); }
  PrivateServer server;
};

TEST_F(AudioServerTest, StringsBecomeOwnedReferencesAndQualifiersTranslate) {
  AudioObjectID mic2 = deviceForUID("mic-2");
  ASSERT_NE(mic2, 0u);
  EXPECT_EQ(deviceForUID("no-such-device"), 0u);

  auto a = global(kAudioObjectPropertyName);
  UInt32 size = 0;
  ASSERT_EQ(AudioObjectGetPropertyDataSize(mic2, &a, 0, nullptr, &size), 0);
  // The size is that of the reference, whatever the length of the name behind it.
  EXPECT_EQ(size, sizeof(CFStringRef));
  CFStringRef name = nullptr;
  ASSERT_EQ(AudioObjectGetPropertyData(mic2, &a, 0, nullptr, &size, &name), 0);
  EXPECT_EQ(cfStringToUtf8(name), "Second Mic");
  // A count of 1 means the caller holds the only reference, so the release below frees the string.
  // One more retain inside the library would leak a string on each read.
  EXPECT_EQ(CFGetRetainCount(name), 1);
  CFRelease(name);

  // Too little room for the reference, an unknown object, an unknown property.
  size = 4;
  EXPECT_EQ(AudioObjectGetPropertyData(mic2, &a, 0, nullptr, &size, &name), kAudioHardwareBadPropertySizeError);
  // The size is an input as well as an output. Left at 4, it could bring the size error again and
  // hide the one this call is meant to get.
  size = sizeof name;
  EXPECT_EQ(AudioObjectGetPropertyData(9999, &a, 0, nullptr, &size, &name), kAudioHardwareBadObjectError);
  auto unknown = global('zzzz');
  EXPECT_FALSE(AudioObjectHasProperty(mic2, &unknown));
  EXPECT_EQ(AudioObjectGetPropertyData(mic2, &unknown, 0, nullptr, &size, &name), kAudioHardwareUnknownPropertyError);
}

TEST_F(AudioServerTest, ThisProcessHasAProcessObject) {
  auto a = global(kAudioHardwarePropertyTranslatePIDToProcessObject);
  SInt32 pid = getpid();
  AudioObjectID process = 0;
  UInt32 size = sizeof process;
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof pid, &pid, &size, &process), 0);
  ASSERT_NE(process, 0u);
  auto pidAddress = global(kAudioProcessPropertyPID);
  SInt32 read = 0;
  size = sizeof read;
  ASSERT_EQ(AudioObjectGetPropertyData(process, &pidAddress, 0, nullptr, &size, &read), 0);
  EXPECT_EQ(read, pid);
  // Pid 1 is no client of this server. The call still succeeds and has to overwrite process, which
  // held a valid object until now, with 0: an unknown process is an answer, not an error.
  SInt32 stranger = 1;
  size = sizeof process;
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof stranger, &stranger, &size, &process), 0);
  EXPECT_EQ(process, 0u);
  std::string out;
  ASSERT_EQ(runCommand(std::string(AUDIO_CTL_BIN) + " processes", &out), 0);
  // The space after the pid keeps a longer number with the same beginning from matching: "123 " is
  // not found in "1234 ".
  EXPECT_NE(out.find(std::to_string(pid) + " "), std::string::npos) << out;
}

TEST_F(AudioServerTest, DefaultChangeByAnotherProcessReachesListenerOnItsQueue) {
  dispatch_queue_t queue = dispatch_queue_create("listener", DISPATCH_QUEUE_SERIAL);
  dispatch_semaphore_t called = dispatch_semaphore_create(0);
  // The listener writes these on the queue's thread while the test reads them on its own, hence
  // the atomics.
  std::atomic<UInt32> selector{0};
  std::atomic<bool> onQueue{false};
  std::atomic<bool> inBlock{false};
  auto address = global(kAudioHardwarePropertyDefaultInputDevice);
  AudioObjectPropertyListenerBlock block = [&](UInt32 n, const AudioObjectPropertyAddress* changed) {
    // A block running on its serial queue excludes other work on that queue.
    inBlock = true;
    // Stays 0 unless the notification carries exactly one address, and then the selector check
    // below fails.
    if (n == 1) selector = changed[0].mSelector;
    inBlock = false;
    dispatch_semaphore_signal(called);
  };
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &address, queue, block), 0);
  ASSERT_EQ(runCommand(std::string(AUDIO_CTL_BIN) + " set-default-input mic-2"), 0);
  // The notification arrives asynchronously after audio-ctl has exited, so the test waits for up
  // to 5 seconds; 0 means the block signalled in time.
  ASSERT_EQ(dispatch_semaphore_wait(called, dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_SEC)), 0);
  EXPECT_EQ(selector.load(), kAudioHardwarePropertyDefaultInputDevice);
  EXPECT_EQ(defaultInput(), deviceForUID("mic-2"));
  dispatch_sync(queue, [&] { onQueue = !inBlock; });
  EXPECT_TRUE(onQueue);

  // An unrelated change does not call it; after removal nothing does.
  ASSERT_EQ(runCommand(std::string(AUDIO_CTL_BIN) + " set-rate mic-2 44100"), 0);
  // Here the timeout is the wanted result, hence NE. The first wait used up one signal, so a
  // second notification for the same default change would fail here too.
  EXPECT_NE(dispatch_semaphore_wait(called, dispatch_time(DISPATCH_TIME_NOW, 300 * NSEC_PER_MSEC)), 0);
  // Removal passes the same object, address, queue and block as the registration. The default is
  // then switched back to mic, a change the listener would have been called for.
  ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &address, queue, block), 0);
  ASSERT_EQ(runCommand(std::string(AUDIO_CTL_BIN) + " set-default-input mic"), 0);
  EXPECT_NE(dispatch_semaphore_wait(called, dispatch_time(DISPATCH_TIME_NOW, 300 * NSEC_PER_MSEC)), 0);
}

// Raw connections that misbehave, each while a well-behaved client keeps working.
TEST_F(AudioServerTest, MisbehavingClientsDoNotDisturbOthers) {
  using namespace audiowire;
  // Asks through the client library's own connection, apart from the raw sockets. No case here
  // changes the default, so it has to stay the mic of the starting world.
  auto wellBehaved = [&] {
    EXPECT_EQ(defaultInput(), deviceForUID("mic")) << "server lost after a misbehaving client";
  };
  // A valid greeting. Cases that begin with it get past the handshake, so their second packet is
  // the one at fault.
  auto hello = [] {
    MessageWriter w(MessageType::Hello, 1);
    w.putU32(kProtocolVersion);
    return w.bytes();
  };
  // Each case is a label and the packets sent in order over one connection. The truncated request
  // ends after a single 32-bit value; the overlong string announces 1000000 bytes and carries
  // none.
  std::vector<std::pair<const char*, std::vector<std::vector<uint8_t>>>> cases = {
      {"random bytes first", {{0xde, 0xad, 0xbe, 0xef, 1, 2, 3}}},
      {"short header", {{1, 0}}},
      {"wrong version", {[] {
         MessageWriter w(MessageType::Hello, 1);
         w.putU32(999);
         return w.bytes();
       }()}},
      {"unknown type after hello", {hello(), {77, 0, 0, 0, 2, 0, 0, 0}}},
      {"truncated property request", {hello(), [] {
         MessageWriter w(MessageType::GetProperty, 2);
         w.putU32(1);
         return w.bytes();
       }()}},
      {"string length beyond the packet", {hello(), [] {
         MessageWriter w(MessageType::ControlAddDevice, 2);
         w.putU32(1000000);
         return w.bytes();
       }()}},
      {"event channel for another connection", {[] {
         MessageWriter w(MessageType::EventHello, 1);
         w.putU32(424242);
         return w.bytes();
       }()}},
  };
  for (const auto& [label, packets] : cases) {
    SCOPED_TRACE(label);
    int fd = connectTo(server.socketPath(), 1000);
    ASSERT_GE(fd, 0);
    // The results are not checked, as the server may close the connection before the last packet;
    // the loop below decides the outcome.
    for (const auto& p : packets) sendPacket(fd, p);
    std::vector<uint8_t> reply;
    // Whatever the server answers, it must close this connection in time.
    RecvResult r;
    // Replies, such as the one to a valid greeting, are read and dropped. The loop ends at the
    // first result that is not a packet, and a 3 second timeout is not Closed, so it fails the
    // check.
    do r = recvPacket(fd, reply, nullptr, 3000);
    while (r == RecvResult::Packet);
    EXPECT_EQ(r, RecvResult::Closed);
    close(fd);
    wellBehaved();
  }
  // A client that sends a request and vanishes before the reply, and one that
  // connects and stays silent.
  int silent = connectTo(server.socketPath(), 1000);
  // Each round closes its socket right after the request without reading anything, so the server
  // may find its peer gone while it answers.
  for (int i = 0; i < 20; ++i) {
    int fd = connectTo(server.socketPath(), 1000);
    sendPacket(fd, hello());
    MessageWriter w(MessageType::ControlListObjects, 2);
    sendPacket(fd, w.bytes());
    close(fd);
  }
  // The silent connection is still open here, so this also shows that waiting for its first packet
  // does not hold up other clients.
  wellBehaved();
  close(silent);
  // Every vanished client's process object is gone.
  std::string out;
  ASSERT_EQ(runCommand(std::string(AUDIO_CTL_BIN) + " processes", &out), 0);
  // The server notices closed connections in its own time, so the listing, one line per process,
  // is repeated up to 50 times with 20 ms between tries until two lines remain.
  for (int i = 0; i < 50 && std::count(out.begin(), out.end(), '\n') > 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    runCommand(std::string(AUDIO_CTL_BIN) + " processes", &out);
  }
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;  // this process and audio-ctl
}

TEST(AudioServerAbsent, EveryCallFailsQuicklyAndSaysSoOnce) {
  // In a child, with stdout and stderr captured: the library says once, on
  // standard error, that no server answers at the socket, and nothing else.
  char path[] = "/tmp/audio-absent.XXXXXX";
  int out = mkstemp(path);
  ASSERT_GE(out, 0);
  // The fork keeps the changed environment variable and the redirected output out of the test
  // process.
  pid_t child = fork();
  if (child == 0) {
    setenv("AUDIO_SERVER_SOCKET", "/nonexistent/audio/server.sock", 1);
    // Both streams go to the same file, so a stray line on either one upsets the count of lines
    // below.
    dup2(out, 1);
    dup2(out, 2);
    auto a = global(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    AudioObjectID id = 0;
    int failures = 0;
    // Each call that fails as expected adds 1, and the child exits with 0 only if all five did.
    // HasProperty has no status to return, so its failure shows as false.
    failures += AudioObjectGetPropertyDataSize(1, &a, 0, nullptr, &size) == kAudioHardwareNotRunningError;
    size = 4;
    failures += AudioObjectGetPropertyData(1, &a, 0, nullptr, &size, &id) == kAudioHardwareNotRunningError;
    failures += AudioObjectSetPropertyData(1, &a, 0, nullptr, 4, &id) == kAudioHardwareNotRunningError;
    failures += !AudioObjectHasProperty(1, &a);
    failures += AudioObjectAddPropertyListenerBlock(1, &a, dispatch_get_global_queue(0, 0),
                                                    [](UInt32, const AudioObjectPropertyAddress*) {}) != 0;
    // Leaves at once, without the exit handlers and stdio flushing inherited from the test
    // process, which could add output to the captured file.
    _exit(failures == 5 ? 0 : 1);
  }
  int status = 0;
  auto start = std::chrono::steady_clock::now();
  waitpid(child, &status, 0);
  // The limit covers all five calls together, so none of them may sit waiting for a server to
  // appear.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Seeking to the end gives the size of what the child wrote; pread then reads from offset 0
  // whatever the file position is.
  std::string said(static_cast<size_t>(lseek(out, 0, SEEK_END)), '\0');
  ASSERT_EQ(pread(out, said.data(), said.size(), 0), static_cast<ssize_t>(said.size()));
  // Five calls failed, yet one newline is allowed: the message comes once per process, not once
  // per call.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("audio service not running"), std::string::npos) << said;
  EXPECT_NE(said.find("/nonexistent/audio/server.sock"), std::string::npos) << said;
  close(out);
  unlink(path);
}

TEST(WorldFile, MalformedWorldsAreRefusedNamingFileAndFault) {
  struct Case {
    const char* world;
    // A fragment that has to appear in the server's output; for many cases it is the path of the
    // faulty member, such as devices[0].name.
    const char* fault;
  };
  const Case cases[] = {
      {"{ not json", "not valid JSON"},
      {R"({"devices": {}})", "devices: expected a list"},
      {R"({"devices": [{"name": 5, "uid": "a"}]})", "devices[0].name: expected a string"},
      {R"({"devices": [{"uid": "a"}]})", "devices[0]: missing \"name\""},
      {R"({"devices": [{"name": "A", "uid": "a", "colour": 1}]})", "devices[0].colour: unknown member"},
      {R"({"devices": [{"name": "A", "uid": "a", "sampleRate": -1}]})", "devices[0].sampleRate"},
      {R"({"devices": [{"name": "A", "uid": "a", "input": [0]}]})", "devices[0].input[0]"},
      {R"({"devices": [{"name": "A", "uid": "a", "failing": {"nsrt": 0}}]})", "must not be 0"},
      {R"({"devices": [{"name": "A", "uid": "a", "failing": {"toolong": "who?"}}]})", "four-character selector"},
      {R"({"devices": [{"name": "A", "uid": "a"}, {"name": "B", "uid": "a"}]})", "devices[1].uid"},
      {R"({"devices": [{"name": "A", "uid": "a", "output": [2]}], "defaultInput": "a"})", "has no inputs"},
      {R"({"devices": [], "defaultOutput": "ghost"})", "no device has the UID \"ghost\""},
      {R"({"devices": [{"name": "A", "uid": "a", "input": [1], "signal": {"type": "wav", "path": "/nonexistent.wav"}}]})",
       "/nonexistent.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.world);
    // An array rather than a pointer to a literal, because mkstemp writes the final name over the
    // Xs; the same name is later looked for in the output.
    char path[] = "/tmp/world-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.world, strlen(c.world)), static_cast<ssize_t>(strlen(c.world)));
    close(fd);
    std::string out;
    int code = runCommand(std::string(AUDIO_SERVER_BIN) + " --socket /tmp/unused-world-test/s.sock --world " + path, &out);
    // Removed before the checks, so a failing case leaves no file behind.
    unlink(path);
    EXPECT_EQ(code, 2);
    EXPECT_NE(out.find(path), std::string::npos) << out;
    EXPECT_NE(out.find(c.fault), std::string::npos) << out;
  }
}

}  // namespace
