// Factory, interface queries, reference count, initialisation and the rate
// handshake, through the interface table as the server calls it.
#include "DriverFixture.h"

#include <cstddef>

namespace drivertest {
namespace {

// Calls the driver through its factory and its function table and checks return codes, reference
// counts and the rate in use. The fixture does not reset the count, so tests compare with a saved
// value and put it back when they are done. A rate change takes two steps: setting the property
// asks the host, and the host then calls PerformDeviceConfigurationChange, which applies it.
// gRecordingHost plays that host, either noting the request or performing it at once.
CFUUIDBytes bytesOf(CFUUIDRef uuid) { return CFUUIDGetUUIDBytes(uuid); }

TEST(DriverInterfaceLayout, OperationsSitInThePlatformSlots) {
  // The server indexes the table by slot: a reserved pointer, then 22 operations.
  constexpr size_t slot = sizeof(void*);
  // Slot 0 is the reserved pointer, so 22 operations fill slots 1 to 22 and EndIOOperation is the
  // last. A member added or moved would make the server call the wrong function.
  EXPECT_EQ(offsetof(AudioServerPlugInDriverInterface, QueryInterface), 1 * slot);
  EXPECT_EQ(offsetof(AudioServerPlugInDriverInterface, Initialize), 4 * slot);
  EXPECT_EQ(offsetof(AudioServerPlugInDriverInterface, PerformDeviceConfigurationChange), 9 * slot);
  EXPECT_EQ(offsetof(AudioServerPlugInDriverInterface, HasProperty), 11 * slot);
  EXPECT_EQ(offsetof(AudioServerPlugInDriverInterface, StartIO), 16 * slot);
  EXPECT_EQ(offsetof(AudioServerPlugInDriverInterface, DoIOOperation), 21 * slot);
  EXPECT_EQ(offsetof(AudioServerPlugInDriverInterface, EndIOOperation), 22 * slot);
  EXPECT_EQ(offsetof(AudioServerPlugInHostInterface, RequestDeviceConfigurationChange), 4 * slot);
  EXPECT_EQ(gDriverInterface._reserved, nullptr);

  // The cycle information: the driver reads the sample times of mInputTime
  // and mOutputTime at the platform's offsets, after the current time.
  EXPECT_EQ(offsetof(AudioServerPlugInIOCycleInfo, mCurrentTime), 16u);
  // An AudioTimeStamp takes 64 bytes, which gives 16, 80, 144 and 208. The last stamp ends at 272,
  // and two 8-byte fields bring the size to 288.
  EXPECT_EQ(offsetof(AudioServerPlugInIOCycleInfo, mInputTime), 80u);
  EXPECT_EQ(offsetof(AudioServerPlugInIOCycleInfo, mOutputTime), 144u);
  EXPECT_EQ(offsetof(AudioServerPlugInIOCycleInfo, mMainTime), 208u);
  EXPECT_EQ(offsetof(AudioServerPlugInIOCycleInfo, mDeviceHostTicksPerFrame), 280u);
  EXPECT_EQ(sizeof(AudioServerPlugInIOCycleInfo), 288u);
}

TEST_F(DriverTest, FactoryMakesOnlyThePlugInType) {
  const UInt32 before = gRefCount;
  // Both interface IDs are refused: the factory expects the plug-in type, and an interface is
  // asked for through QueryInterface.
  EXPECT_EQ(OrvaneAudioMic_Create(kCFAllocatorDefault, kAudioServerPlugInDriverInterfaceUUID), nullptr);
  EXPECT_EQ(OrvaneAudioMic_Create(kCFAllocatorDefault, IUnknownUUID), nullptr);
  EXPECT_EQ(OrvaneAudioMic_Create(kCFAllocatorDefault, nullptr), nullptr);
  EXPECT_EQ(gRefCount, before);

  // A UUID object made from the text compares equal to the constant one.
  CFUUIDRef type = CFUUIDCreateFromString(kCFAllocatorDefault, CFSTR("443ABAB8-E7B3-491A-B985-BEB9187030DB"));
  ASSERT_NE(type, nullptr);
  void* made = OrvaneAudioMic_Create(kCFAllocatorDefault, type);
  CFRelease(type);
  EXPECT_EQ(made, static_cast<void*>(driverRef()));
  EXPECT_EQ(gRefCount, before + 1);
  EXPECT_EQ(*driverRef(), &gDriverInterface);
  // Gives back the reference the factory added.
  table().Release(driverRef());
}

TEST_F(DriverTest, QueryInterfaceHandsOutTheDriverForBothKnownInterfaces) {
  const UInt32 before = gRefCount;
  for (CFUUIDRef iid : {IUnknownUUID, kAudioServerPlugInDriverInterfaceUUID}) {
    void* out = nullptr;
    EXPECT_EQ(table().QueryInterface(driverRef(), bytesOf(iid), &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(driverRef()));
  }
  EXPECT_EQ(gRefCount, before + 2);

  // A non-null start value shows that a refused query clears the output.
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(table().QueryInterface(driverRef(), bytesOf(kAudioServerPlugInTypeUUID), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(E_NOINTERFACE, static_cast<HRESULT>(0x80000004));
  EXPECT_EQ(table().QueryInterface(driverRef(), bytesOf(IUnknownUUID), nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(gRefCount, before + 2);
  // Takes back the two references from the loop in one step.
  gRefCount = before;
}

TEST_F(DriverTest, ReleaseStopsAtZeroAndAddRefCountsOnFromThere) {
  const UInt32 saved = gRefCount;
  gRefCount = 2;
  EXPECT_EQ(table().Release(driverRef()), 1u);
  EXPECT_EQ(table().Release(driverRef()), 0u);
  // An unsigned count taken below 0 would wrap to 4294967295, and the next AddRef would return 0
  // instead of 1.
  EXPECT_EQ(table().Release(driverRef()), 0u);
  EXPECT_EQ(gRefCount, 0u);
  EXPECT_EQ(table().AddRef(driverRef()), 1u);
  EXPECT_EQ(table().AddRef(driverRef()), 2u);
  gRefCount = saved;
}

TEST_F(DriverTest, InitializeKeepsTheHostAndTheClockAndClearsTheRing) {
  table().StartIO(driverRef(), kDeviceObjectID, 1);
  writeMix(0, numberedFrames(0, 64));
  table().StopIO(driverRef(), kDeviceObjectID, 1);
  // The stop above has already cleared the ring, so these values are put in by hand to see
  // Initialize clear it.
  gRingBuffer[10] = 3.0f;  // left over without an IO client
  gLastWriteEndFrame = 64;

  EXPECT_EQ(table().Initialize(driverRef(), &gRecordingHost.table), 0);
  EXPECT_EQ(gHost, &gRecordingHost.table);
  mach_timebase_info_data_t tb{};
  mach_timebase_info(&tb);
  // denom / numer is ticks per nanosecond. With a 1:1 timebase a frame at 48000 Hz lasts about
  // 20833.3 ticks.
  EXPECT_DOUBLE_EQ(gHostTicksPerFrame, (double(tb.denom) / tb.numer) * 1e9 / 48000.0);
  EXPECT_EQ(gLastWriteEndFrame, 0u);
  EXPECT_EQ(gRingBuffer[10], 0.0f);
}

TEST_F(DriverTest, DevicesCannotBeCreatedOrDestroyedAndClientsAreNotCounted) {
  AudioObjectID created = 99;
  EXPECT_EQ(table().CreateDevice(driverRef(), nullptr, nullptr, &created), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(created, 99u);
  EXPECT_EQ(table().DestroyDevice(driverRef(), kDeviceObjectID), kAudioHardwareUnsupportedOperationError);
  AudioServerPlugInClientInfo client{7, 1234, true, nullptr};
  EXPECT_EQ(table().AddDeviceClient(driverRef(), kDeviceObjectID, &client), 0);
  EXPECT_EQ(table().RemoveDeviceClient(driverRef(), kDeviceObjectID, &client), 0);
  EXPECT_EQ(gIOClientCount, 0u);
}

TEST_F(DriverTest, ConfigurationChangeAppliesOnlyTheTwoRates) {
  // The action carries the rate itself in Hz. Other values are ignored but still report success,
  // so the status does not tell whether the rate changed.
  for (UInt64 action : {0ull, 1ull, 44099ull, 96000ull, 48000ull * 65536}) {
    EXPECT_EQ(table().PerformDeviceConfigurationChange(driverRef(), kDeviceObjectID, action, nullptr), 0);
    EXPECT_EQ(gSampleRate, 48000.0) << action;
  }
  const Float64 ticks48 = gHostTicksPerFrame;
  EXPECT_EQ(table().AbortDeviceConfigurationChange(driverRef(), kDeviceObjectID, 44100, nullptr), 0);
  EXPECT_EQ(gSampleRate, 48000.0);

  // Device ID is not examined.
  EXPECT_EQ(table().PerformDeviceConfigurationChange(driverRef(), 42, 44100, nullptr), 0);
  EXPECT_EQ(gSampleRate, 44100.0);
  // Ticks per frame grow as the rate falls, here by a factor of about 1.088.
  EXPECT_DOUBLE_EQ(gHostTicksPerFrame / ticks48, 48000.0 / 44100.0);
}

TEST_F(DriverTest, RateHandshakeAsksTheHostAndWaitsForIt) {
  const auto nsrt = address(kAudioDevicePropertyNominalSampleRate);
  const Float64 rate = 44100.0;
  ASSERT_EQ(table().SetPropertyData(driverRef(), kDeviceObjectID, 0, &nsrt, 0, nullptr, 8, &rate), 0);
  EXPECT_EQ(gRecordingHost.requests, 1);
  EXPECT_EQ(gRecordingHost.lastDevice, kDeviceObjectID);
  EXPECT_EQ(gRecordingHost.lastAction, 44100u);

  Float64 reported = 0;
  UInt32 size = 0;
  table().GetPropertyData(driverRef(), kDeviceObjectID, 0, &nsrt, 0, nullptr, 8, &size, &reported);
  EXPECT_EQ(reported, 48000.0);  // not until the host performs it

  // The test now plays the host and passes the recorded action back.
  table().PerformDeviceConfigurationChange(driverRef(), kDeviceObjectID, gRecordingHost.lastAction, nullptr);
  table().GetPropertyData(driverRef(), kDeviceObjectID, 0, &nsrt, 0, nullptr, 8, &size, &reported);
  EXPECT_EQ(reported, 44100.0);

  // A host that performs the change from inside its request must not deadlock.
  gRecordingHost.performImmediately = true;
  const Float64 back = 48000.0;
  // SetPropertyData, the host's request and PerformDeviceConfigurationChange run nested on one
  // thread here, so a plain mutex held across the request would block for good.
  ASSERT_EQ(table().SetPropertyData(driverRef(), kDeviceObjectID, 0, &nsrt, 0, nullptr, 8, &back), 0);
  EXPECT_EQ(gSampleRate, 48000.0);
}

TEST_F(DriverTest, RateRequestWithoutHostSucceedsAndDoesNothing) {
  // Replaces the host that SetUp installed; the next SetUp installs it again.
  table().Initialize(driverRef(), nullptr);
  const auto nsrt = address(kAudioDevicePropertyNominalSampleRate);
  const Float64 rate = 44100.0;
  EXPECT_EQ(table().SetPropertyData(driverRef(), kDeviceObjectID, 0, &nsrt, 0, nullptr, 8, &rate), 0);
  EXPECT_EQ(gRecordingHost.requests, 0);
  EXPECT_EQ(gSampleRate, 48000.0);
}

}  // namespace
}  // namespace drivertest
