// The audio server's plug-in hosting in-process: the built virtual
// microphone bundle loaded into a fresh server state, its objects under
// global IDs, property forwarding, the rate handshake and IO through the
// device interface; broken bundles skipped beside it.
#include "io/DeviceIO.h"
#include "plugins/PlugInDevice.h"
#include "plugins/PlugInHost.h"
#include "state/ServerState.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace audioserver {
namespace {

namespace fs = std::filesystem;

const char* kUID = "com.orvaneworks.virtualmic";

Address addr(UInt32 selector, UInt32 scope = kAudioObjectPropertyScopeGlobal) { return {selector, scope, 0}; }

std::vector<AudioObjectID> idsOf(const PropertyValue& v) {
  std::vector<AudioObjectID> ids(v.data.size() / sizeof(AudioObjectID));
  std::memcpy(ids.data(), v.data.data(), ids.size() * sizeof(AudioObjectID));
  return ids;
}

template <typename T>
T valueOf(const PropertyValue& v) {
  T out{};
  EXPECT_TRUE(valueAs(v, out));
  return out;
}

class PlugInHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> g(state.mutex);
    ASSERT_EQ(loadPlugIns(state, ORVANE_PLUGINS_DIR), 1);
    device = std::dynamic_pointer_cast<PlugInDevice>(state.findDeviceByUID(kUID));
    ASSERT_TRUE(device);
    // The driver is one per process and outlives each server state: start
    // every test from its load-time rate.
    PlugIn& p = device->plugIn();
    p.table().PerformDeviceConfigurationChange(p.driver(), device->localID(), 48000, nullptr);
  }
  void TearDown() override {
    std::lock_guard<std::mutex> g(state.mutex);
    state.shutdown();
  }

  PropertyValue get(AudioObjectID object, const Address& a, const PropertyValue& qualifier = {}) {
    std::lock_guard<std::mutex> g(state.mutex);
    auto o = state.findObject(object);
    EXPECT_TRUE(o) << object;
    PropertyValue v;
    EXPECT_EQ(o ? o->get(a, qualifier, v) : -1, 0) << fourCC(a.selector);
    return v;
  }
  OSStatus set(AudioObjectID object, const Address& a, const PropertyValue& in, ChangeList& changes) {
    std::lock_guard<std::mutex> g(state.mutex);
    return state.findObject(object)->set(a, {}, in, changes);
  }

  ServerState state;
  std::shared_ptr<PlugInDevice> device;
};

TEST_F(PlugInHostTest, ObjectsAppearUnderGlobalIDsMappedBothWays) {
  const AudioObjectID dev = device->objectID();
  EXPECT_NE(dev, device->localID());
  EXPECT_EQ(device->name(), "Ombrel - 虚拟麦克风");
  EXPECT_EQ(device->nominalSampleRate(), 48000.0);
  EXPECT_EQ(device->channelCount(true), 2u);
  EXPECT_EQ(device->channelCount(false), 2u);

  // The plug-in object is listed by the system and owns the device.
  const auto plugIns = idsOf(get(kAudioObjectSystemObject, addr(kAudioHardwarePropertyPlugInList)));
  ASSERT_EQ(plugIns.size(), 1u);
  EXPECT_EQ(valueOf<UInt32>(get(plugIns[0], addr(kAudioObjectPropertyClass))), kAudioPlugInClassID);
  EXPECT_EQ(idsOf(get(plugIns[0], addr(kAudioPlugInPropertyDeviceList))), std::vector<AudioObjectID>{dev});
  EXPECT_EQ(valueOf<UInt32>(get(plugIns[0], addr(kAudioPlugInPropertyTranslateUIDToDevice), PropertyValue::text(kUID))),
            dev);
  EXPECT_EQ(valueOf<UInt32>(get(dev, addr(kAudioObjectPropertyOwner))), plugIns[0]);
  EXPECT_EQ(valueOf<UInt32>(get(plugIns[0], addr(kAudioObjectPropertyOwner))), kAudioObjectSystemObject);

  // Owned objects, streams and controls: every ID is a registered global one.
  const auto owned = idsOf(get(dev, addr(kAudioObjectPropertyOwnedObjects)));
  ASSERT_EQ(owned.size(), 4u);
  for (AudioObjectID id : owned) {
    EXPECT_EQ(valueOf<UInt32>(get(id, addr(kAudioObjectPropertyOwner))), dev);
  }
  const auto input = idsOf(get(dev, addr(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput)));
  ASSERT_EQ(input.size(), 1u);
  EXPECT_EQ(valueOf<UInt32>(get(input[0], addr(kAudioStreamPropertyDirection))), 1u);
  const auto controls = idsOf(get(dev, addr(kAudioObjectPropertyControlList)));
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(valueOf<UInt32>(get(controls[0], addr(kAudioObjectPropertyClass))), kAudioVolumeControlClassID);
  EXPECT_EQ(valueOf<UInt32>(get(controls[1], addr(kAudioObjectPropertyClass))), kAudioMuteControlClassID);

  // What the server keeps for every device: the stream layout per side, and
  // with no world defaults the virtual microphone is the default input.
  PropertyValue layout = get(dev, addr(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput));
  ASSERT_EQ(layout.data.size(), offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer));
  AudioBuffer buffer;
  std::memcpy(&buffer, layout.data.data() + offsetof(AudioBufferList, mBuffers), sizeof buffer);
  EXPECT_EQ(buffer.mNumberChannels, 2u);
  EXPECT_EQ(state.defaultInput, dev);
  EXPECT_EQ(state.defaultOutput, kAudioObjectUnknown);

  // Strings come back as text; the system finds the device by its UID.
  PropertyValue uid = get(dev, addr(kAudioDevicePropertyDeviceUID));
  EXPECT_EQ(uid.kind, audiowire::ValueKind::String);
  EXPECT_EQ(uid.data, kUID);
  EXPECT_EQ(valueOf<UInt32>(get(kAudioObjectSystemObject, addr(kAudioHardwarePropertyTranslateUIDToDevice),
                                PropertyValue::text(kUID))),
            dev);
}

TEST_F(PlugInHostTest, ControlsAndRateAreSetThroughTheDriver) {
  const auto controls = idsOf(get(device->objectID(), addr(kAudioObjectPropertyControlList)));
  ASSERT_EQ(controls.size(), 2u);
  ChangeList changes;
  EXPECT_EQ(set(controls[0], addr(kAudioLevelControlPropertyDecibelValue), PropertyValue::of<Float32>(-30.0f), changes),
            0);
  EXPECT_FLOAT_EQ(valueOf<Float32>(get(controls[0], addr(kAudioLevelControlPropertyScalarValue))), 0.5f);
  EXPECT_EQ(set(controls[0], addr(kAudioLevelControlPropertyScalarValue), PropertyValue::of<Float32>(1.0f), changes),
            0);
  // Not settable in the driver: refused before it gets there.
  EXPECT_EQ(set(controls[0], addr(kAudioLevelControlPropertyDecibelRange), PropertyValue::of<Float32>(1.0f), changes),
            kAudioHardwareIllegalOperationError);
  EXPECT_TRUE(changes.empty());

  // The rate handshake: the driver asks, the host performs at once and
  // records what changed for the listeners.
  EXPECT_EQ(set(device->objectID(), addr(kAudioDevicePropertyNominalSampleRate), PropertyValue::of<Float64>(44100.0),
                changes),
            0);
  EXPECT_EQ(device->nominalSampleRate(), 44100.0);
  const bool announced = std::any_of(changes.begin(), changes.end(), [&](const PropertyChange& c) {
    return c.object == device->objectID() && c.address.selector == kAudioDevicePropertyNominalSampleRate;
  });
  EXPECT_TRUE(announced);
  EXPECT_EQ(set(device->objectID(), addr(kAudioDevicePropertyNominalSampleRate), PropertyValue::of<Float64>(22050.0),
                changes),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(set(device->objectID(), addr(kAudioDevicePropertyNominalSampleRate), PropertyValue::of<Float64>(48000.0),
                changes),
            0);
}

// A reference travels as text and the host makes it; raw bytes where the
// driver expects a reference (a client's 8 bytes of "pointer") are refused
// before the driver sees them, and so is text where bytes are meant.
TEST_F(PlugInHostTest, QualifiersAndValuesOfTheWrongKindNeverReachTheDriver) {
  const auto plugIns = idsOf(get(kAudioObjectSystemObject, addr(kAudioHardwarePropertyPlugInList)));
  ASSERT_EQ(plugIns.size(), 1u);
  const AudioObjectID dev = device->objectID();
  const uint64_t fakePointer = 0x4141414141414141;
  struct Case {
    const char* what;
    AudioObjectID object;
    UInt32 selector;
    PropertyValue qualifier;
  };
  const Case reads[] = {
      {"plug-in 'uidd', 8 raw bytes", plugIns[0], kAudioPlugInPropertyTranslateUIDToDevice,
       PropertyValue::of(fakePointer)},
      {"system 'uidd', 8 raw bytes", kAudioObjectSystemObject, kAudioHardwarePropertyTranslateUIDToDevice,
       PropertyValue::of(fakePointer)},
      {"device name, text qualifier", dev, kAudioObjectPropertyName, PropertyValue::text(kUID)},
  };
  for (const auto& c : reads) {
    std::lock_guard<std::mutex> g(state.mutex);
    auto o = state.findObject(c.object);
    PropertyValue v;
    UInt32 size = 0;
    EXPECT_EQ(o->get(addr(c.selector), c.qualifier, v), kAudioHardwareBadPropertySizeError) << c.what;
    EXPECT_EQ(o->size(addr(c.selector), c.qualifier, size), kAudioHardwareBadPropertySizeError) << c.what;
  }
  ChangeList changes;
  // Text where the driver reads a 64-bit rate.
  EXPECT_EQ(set(dev, addr(kAudioDevicePropertyNominalSampleRate), PropertyValue::text("44100"), changes),
            kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(device->nominalSampleRate(), 48000.0);
  // The well-formed question still gets its answer.
  EXPECT_EQ(valueOf<UInt32>(get(plugIns[0], addr(kAudioPlugInPropertyTranslateUIDToDevice), PropertyValue::text(kUID))),
            dev);
}

TEST_F(PlugInHostTest, HostCallsFromADriverThreadArePublishedOnTheirOwn) {
  // Shared with the publishing threads, which may outlive this test by a little.
  struct Published {
    std::mutex m;
    std::condition_variable cv;
    ChangeList changes;
  };
  auto log = std::make_shared<Published>();
  setPlugInChangePublisher([log](const ChangeList& changes) {
    std::lock_guard<std::mutex> g(log->m);
    log->changes.insert(log->changes.end(), changes.begin(), changes.end());
    log->cv.notify_all();
  });
  auto seen = [&](AudioObjectID object, UInt32 selector) {
    return std::any_of(log->changes.begin(), log->changes.end(), [&](const PropertyChange& c) {
      return c.object == object && c.address.selector == selector;
    });
  };
  AudioServerPlugInHostRef host = device->plugIn().hostRef();
  const AudioObjectID dev = device->objectID();

  // Not inside a request: the host serves it on a thread that takes the state lock.
  EXPECT_EQ(host->RequestDeviceConfigurationChange(host, device->localID(), 44100, nullptr), 0);
  const AudioObjectPropertyAddress volume{kAudioLevelControlPropertyScalarValue, kAudioObjectPropertyScopeGlobal, 0};
  EXPECT_EQ(host->PropertiesChanged(host, 5, 1, &volume), 0);
  const AudioObjectID volumeGlobal = device->plugIn().toGlobal(5);
  {
    std::unique_lock<std::mutex> g(log->m);
    EXPECT_TRUE(log->cv.wait_for(g, std::chrono::seconds(5), [&] {
      return seen(dev, kAudioDevicePropertyNominalSampleRate) && seen(volumeGlobal, kAudioLevelControlPropertyScalarValue);
    }));
  }
  {
    std::lock_guard<std::mutex> g(state.mutex);
    EXPECT_EQ(device->nominalSampleRate(), 44100.0);
  }
  EXPECT_EQ(host->RequestDeviceConfigurationChange(host, 99, 48000, nullptr), kAudioHardwareBadDeviceError);
  setPlugInChangePublisher(nullptr);

  // Storage lives in the host for the server's lifetime.
  CFPropertyListRef stored = nullptr;
  EXPECT_EQ(host->CopyFromStorage(host, CFSTR("k"), &stored), 0);
  EXPECT_EQ(stored, nullptr);
  CFStringRef value = CFSTR("v");
  EXPECT_EQ(host->WriteToStorage(host, CFSTR("k"), value), 0);
  EXPECT_EQ(host->CopyFromStorage(host, CFSTR("k"), &stored), 0);
  EXPECT_TRUE(stored && CFEqual(stored, value));
  if (stored) CFRelease(stored);
  EXPECT_EQ(host->DeleteFromStorage(host, CFSTR("k")), 0);
  EXPECT_EQ(host->CopyFromStorage(host, CFSTR("k"), &stored), 0);
  EXPECT_EQ(stored, nullptr);
}

TEST_F(PlugInHostTest, WriteMixComesBackOneCycleLaterOnTheInput) {
  constexpr UInt32 F = PlugInDevice::kBufferFrames;
  std::vector<float> played(F * 2), heard(F * 2, -1.0f);
  for (UInt32 i = 0; i < F * 2; ++i) played[i] = static_cast<float>(i + 1) / 4096.0f;
  {
    std::lock_guard<std::mutex> g(state.mutex);
    ASSERT_EQ(device->startIO(), 0);
  }
  device->readInput(0, F, heard.data());  // before anything was played: silence
  EXPECT_EQ(heard[0], 0.0f);
  device->writeMix(0, F, played.data());
  device->readInput(F, F, heard.data());
  EXPECT_EQ(heard, played);
  {
    std::lock_guard<std::mutex> g(state.mutex);
    device->stopIO();
  }
  device->readInput(F, F, heard.data());  // the last client's stop clears the ring
  EXPECT_EQ(heard[0], 0.0f);
}

// The desktop graph's clock in place of the IO thread's: one holder at a time
// runs cycles of the graph's size; a loopback device hands back the same
// cycle's mix; while the clock is held the IO thread runs nothing, and it
// takes up its own cycles once the clock is given back.
TEST_F(PlugInHostTest, GraphClockRunsTheCyclesAndGetsTheSameCyclesMix) {
  constexpr UInt32 F = 1024;  // longer than the device's own cycle
  ClientStream player, listener;
  player.deviceID = listener.deviceID = device->objectID();
  listener.isInput = true;
  ASSERT_TRUE(player.ring.create(2, 8 * F, 48000));
  ASSERT_TRUE(listener.ring.create(2, 64 * F, 48000));
  std::vector<float> played(F * 2), heard(F * 2, -1.0f);
  for (UInt32 i = 0; i < F * 2; ++i) played[i] = static_cast<float>(i + 1) / 4096.0f;
  DeviceIO* io = nullptr;
  const int graph = 0, other = 0;
  {
    std::lock_guard<std::mutex> g(state.mutex);
    OSStatus status = 0;
    io = state.startDeviceIO(*device, status);
    ASSERT_TRUE(io);
    ASSERT_TRUE(io->takeClock(&graph));
    // Attached once the IO thread has left its last cycle: only the graph's reach them.
    ASSERT_TRUE(io->attach(&listener));
    ASSERT_TRUE(io->attach(&player));
  }
  ASSERT_EQ(player.ring.write(played.data(), F), F);
  EXPECT_FALSE(io->takeClock(&other));
  EXPECT_FALSE(io->runGraphCycle(&other, F, heard.data()));
  EXPECT_FALSE(io->runGraphCycle(&graph, DeviceIO::kMaxGraphCycleFrames + 1, heard.data()));
  ASSERT_TRUE(io->runGraphCycle(&graph, F, heard.data()));
  EXPECT_EQ(heard, played);
  EXPECT_EQ(listener.ring.framesWritten(), F);

  // Held and idle: no cycle of the IO thread's own for several of its periods.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(listener.ring.framesWritten(), F);
  EXPECT_TRUE(io->takeClock(&other, &graph));  // a holder may hand over to another
  EXPECT_FALSE(io->runGraphCycle(&graph, F, heard.data()));
  io->releaseClock(&other);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (listener.ring.framesWritten() == F && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(listener.ring.framesWritten(), F) << "the IO thread never took its cycles up again";

  std::lock_guard<std::mutex> g(state.mutex);
  io->detach(&player);
  io->detach(&listener);
  ASSERT_TRUE(io->takeClock(&graph));
  io->stop();
  EXPECT_FALSE(io->runGraphCycle(&graph, F, heard.data())) << "a stopped device runs no cycle";
  state.stopDeviceIOIfIdle(device->objectID());
}

// A graph cycle takes its frames at its start, so while the graph holds the
// clock the device reads up to a cycle further ahead of real time. Once the
// clock is back, the IO's cycles return to where their own line was: a
// recorder joining and leaving again and again (a graph holding the clock
// for a few cycles each time) never makes the device read further and
// further ahead of a writer that keeps real time, which would run that
// writer dry. And a holder that stops running cycles loses the clock.
TEST_F(PlugInHostTest, AGraphHoldingTheClockLeavesTheDeviceOnItsOwnTimeline) {
  constexpr UInt32 Q = 1024;  // the graph's cycle, twice the device's own
  constexpr int kHolds = 12;
  ClientStream listener;
  listener.deviceID = device->objectID();
  listener.isInput = true;
  ASSERT_TRUE(listener.ring.create(2, 16 * Q, 48000));
  std::vector<float> heard(Q * 2);
  DeviceIO* io = nullptr;
  {
    std::lock_guard<std::mutex> g(state.mutex);
    OSStatus status = 0;
    io = state.startDeviceIO(*device, status);
    ASSERT_TRUE(io);
    ASSERT_TRUE(io->attach(&listener));
  }
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  // How far the device's sample time is ahead of real time just after its
  // cycles: the most of it over a stretch of its own cycles (a loaded
  // machine's late cycle only lowers a sample, never raises it).
  auto leadFrames = [&](std::chrono::milliseconds over) {
    double most = -1e18;
    for (const auto end = Clock::now() + over; Clock::now() < end;) {
      const double sample = static_cast<double>(listener.ring.sampleTime());
      const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
      most = std::max(most, sample - elapsed * 48000.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return most;
  };
  const double before = leadFrames(std::chrono::milliseconds(120));
  const int holder = 0;
  for (int hold = 0; hold < kHolds; ++hold) {
    ASSERT_TRUE(io->takeClock(&holder));
    auto due = Clock::now();
    for (int cycle = 0; cycle < 3; ++cycle) {
      std::this_thread::sleep_until(due);
      io->runGraphCycle(&holder, Q, heard.data());
      due += std::chrono::microseconds(Q * 1000000 / 48000);
    }
    io->releaseClock(&holder);  // just after the graph's last cycle: the most it can lead by
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  const double after = leadFrames(std::chrono::milliseconds(120));
  EXPECT_LT(after - before, 2.0 * Q) << "the device reads " << (after - before) / 48.0
                                     << " ms further ahead of real time after " << kHolds << " holds";

  // A holder that took the clock and is never run again (a node's late
  // cycle after its stop) loses it: the IO thread takes its cycles up again.
  ASSERT_TRUE(io->takeClock(&holder));
  ASSERT_TRUE(io->runGraphCycle(&holder, Q, heard.data()));
  const uint64_t held = listener.ring.sampleTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(listener.ring.sampleTime(), held) << "the IO thread ran while the graph held the clock";
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (listener.ring.sampleTime() == held && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(listener.ring.sampleTime(), held) << "a silent holder kept the clock";

  std::lock_guard<std::mutex> g(state.mutex);
  io->detach(&listener);
  state.stopDeviceIOIfIdle(device->objectID());
}

TEST_F(PlugInHostTest, CyclesFollowTheDriverClock) {
  std::lock_guard<std::mutex> g(state.mutex);
  ASSERT_EQ(device->startIO(), 0);
  const uint64_t c0 = device->cycleDueNs(0, 100);
  const uint64_t c1 = device->cycleDueNs(0, 101);
  const uint64_t c10 = device->cycleDueNs(0, 110);
  device->stopIO();
  const double cycleNs = PlugInDevice::kBufferFrames * 1e9 / 48000.0;
  EXPECT_NEAR(static_cast<double>(c1 - c0), cycleNs, 1.0);
  EXPECT_NEAR(static_cast<double>(c10 - c0), 10 * cycleNs, 1.0);
}

// Bundles that cannot be loaded, each skipped with a line; the good one still loads.
TEST(PlugInLoading, BrokenBundlesAreSkippedAndTheRestLoad) {
  const fs::path folder = fs::temp_directory_path() / ("plugins-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  auto writeBundle = [&](const std::string& name, const std::string& plist) {
    fs::create_directories(folder / name / "Contents" / "MacOS");
    if (!plist.empty()) std::ofstream(folder / name / "Contents" / "Info.plist") << plist;
  };
  const std::string good = std::string(ORVANE_PLUGINS_DIR) + "/OrvaneAudioMic.driver";
  std::ostringstream read;
  read << std::ifstream(good + "/Contents/Info.plist").rdbuf();
  const std::string plistText = read.str();
  ASSERT_FALSE(plistText.empty());

  writeBundle("A-no-plist.driver", "");
  writeBundle("B-broken.driver", "<?xml version=\"1.0\"?><plist><dict><key>CFBundleExecutable</key>");
  std::string otherType = plistText;
  otherType.replace(otherType.find("443ABAB8"), 8, "00000000");
  writeBundle("C-other-type.driver", otherType);
  writeBundle("D-no-binary.driver", plistText);
  std::string escaping = plistText;
  escaping.replace(escaping.find("<string>OrvaneAudioMic</string>"), 32, "<string>../../x</string>");
  writeBundle("E-escaping.driver", escaping);
  writeBundle("F-not-elf.driver", plistText);
  std::ofstream(folder / "F-not-elf.driver" / "Contents" / "MacOS" / "OrvaneAudioMic") << "not a shared object";
  fs::create_directory_symlink(good, folder / "Z-good.driver");

  ServerState state;
  testing::internal::CaptureStderr();
  int loaded = 0;
  {
    std::lock_guard<std::mutex> g(state.mutex);
    loaded = loadPlugIns(state, folder.string());
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(loaded, 1);
  for (const char* name : {"A-no-plist", "B-broken", "C-other-type", "D-no-binary", "E-escaping", "F-not-elf"}) {
    EXPECT_NE(log.find(std::string(name) + ".driver skipped: "), std::string::npos) << name << "\n" << log;
  }
  EXPECT_NE(log.find("Z-good.driver loaded"), std::string::npos) << log;
  EXPECT_TRUE(state.findDeviceByUID(kUID));
  {
    std::lock_guard<std::mutex> g(state.mutex);
    state.shutdown();
  }
  fs::remove_all(folder);

  // A folder that is not there: a message and no plug-ins, the server goes on.
  ServerState empty;
  testing::internal::CaptureStderr();
  std::lock_guard<std::mutex> g(empty.mutex);
  EXPECT_EQ(loadPlugIns(empty, "/nonexistent/plugins"), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be read"), std::string::npos);
}

}  // namespace
}  // namespace audioserver
