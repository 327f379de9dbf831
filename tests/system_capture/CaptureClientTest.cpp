// The tap, aggregate and IO proc calls of the audio client library when the
// request is malformed or no audio server answers: refused or reported, never
// hanging, nothing made.
#include <CoreAudio/AudioHardwareAggregate.h>
#include <CoreAudio/AudioHardwareIOProc.h>
#include <CoreAudio/AudioHardwareTapping.h>
#include <CoreFoundation/CFSupport.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

class CaptureClient : public ::testing::Test {
 protected:
  // Runs once before the first test of this fixture, so the path is in place before any of these
  // tests calls the library.
  static void SetUpTestSuite() {
    // A socket path where nothing listens.
    setenv("AUDIO_SERVER_SOCKET", "/nonexistent-capture-client-test/sock", 1);
  }
};

// A dictionary from key/value pairs; values are CF objects owned by the caller.
CFOwned<CFDictionaryRef> dictionary(const std::vector<std::pair<const char*, CFTypeRef>>& entries) {
  // Owns the key strings until the dictionary has been created, which retains them through its
  // callbacks.
  std::vector<CFOwned<CFStringRef>> keys;
  std::vector<const void*> keyRefs, valueRefs;
  for (const auto& [key, value] : entries) {
    keys.emplace_back(cfStringFromUtf8(key));
    // The raw pointer stays valid when keys grows, since only the owning wrappers move and not the
    // strings they refer to.
    keyRefs.push_back(keys.back().get());
    valueRefs.push_back(value);
  }
  // The type callbacks retain keys and values, so the result does not depend on the local vectors
  // or on the caller keeping its references.
  return CFOwned<CFDictionaryRef>(CFDictionaryCreate(kCFAllocatorDefault, keyRefs.data(), valueRefs.data(),
                                                     static_cast<CFIndex>(entries.size()),
                                                     &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

TEST_F(CaptureClient, MalformedAggregateDescriptionsAreRefusedBeforeAnyRequest) {
  CFOwned<CFStringRef> uid(cfStringFromUtf8("com.example.aggregate"));
  CFOwned<CFStringRef> broken(cfStringFromUtf8("two\nlines"));
  CFOwned<CFStringRef> tapUID(cfStringFromUtf8("68753A44-4D6F-1226-9C60-0050E4C00067"));
  auto subTap = dictionary({{kAudioSubTapUIDKey, tapUID.get()}});
  // A boolean stands where the UID text belongs; the list around it is well formed, so only the
  // check of the entry itself can refuse it.
  auto badSubTap = dictionary({{kAudioSubTapUIDKey, kCFBooleanTrue}});
  const void* tapItems[] = {subTap.get()};
  const void* badTapItems[] = {badSubTap.get()};
  CFOwned<CFArrayRef> taps(CFArrayCreate(kCFAllocatorDefault, tapItems, 1, &kCFTypeArrayCallBacks));
  CFOwned<CFArrayRef> badTaps(CFArrayCreate(kCFAllocatorDefault, badTapItems, 1, &kCFTypeArrayCallBacks));

  struct Case {
    const char* what;
    CFOwned<CFDictionaryRef> description;
    OSStatus expected;
  };
  // With no server listening, the two error codes tell how far a call got. An illegal operation
  // means that the description was refused before a connection was needed; not running means that
  // it passed the checks and only then found no server. The last row shows that a good description
  // does get that far.
  Case cases[] = {
      {"no UID", dictionary({{kAudioAggregateDeviceTapListKey, taps.get()}}), kAudioHardwareIllegalOperationError},
      {"UID not a string", dictionary({{kAudioAggregateDeviceUIDKey, kCFBooleanTrue}}),
       kAudioHardwareIllegalOperationError},
      {"UID with a line break", dictionary({{kAudioAggregateDeviceUIDKey, broken.get()}}),
       kAudioHardwareIllegalOperationError},
      {"private flag not a flag", dictionary({{kAudioAggregateDeviceUIDKey, uid.get()}, {kAudioAggregateDeviceIsPrivateKey, uid.get()}}),
       kAudioHardwareIllegalOperationError},
      {"tap list not a list", dictionary({{kAudioAggregateDeviceUIDKey, uid.get()}, {kAudioAggregateDeviceTapListKey, uid.get()}}),
       kAudioHardwareIllegalOperationError},
      {"sub-tap without a UID text", dictionary({{kAudioAggregateDeviceUIDKey, uid.get()}, {kAudioAggregateDeviceTapListKey, badTaps.get()}}),
       kAudioHardwareIllegalOperationError},
      {"well formed, no server", dictionary({{kAudioAggregateDeviceUIDKey, uid.get()}, {kAudioAggregateDeviceTapListKey, taps.get()}}),
       kAudioHardwareNotRunningError},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts at a value other than kAudioObjectUnknown, so the check below proves that a failed
    // call resets the output.
    AudioObjectID id = 77;
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(c.description.get(), &id), c.expected);
    EXPECT_EQ(id, kAudioObjectUnknown);
  }
  AudioObjectID id = 77;
  EXPECT_EQ(AudioHardwareCreateAggregateDevice(nullptr, &id), kAudioHardwareIllegalOperationError);
  // There is no description to check here, so an arbitrary ID gets as far as looking for the
  // server.
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(5), kAudioHardwareNotRunningError);
}

TEST_F(CaptureClient, TapsWithoutServer) {
  auto description = CATapDescription::stereoGlobalTapButExcludeProcesses({3, 4});
  // The text form of a UUID has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(description.UUIDString().size(), 36u);
  // Each description gets a UUID of its own, even though both come from the same factory function.
  EXPECT_NE(description.UUIDString(), CATapDescription::stereoGlobalTapButExcludeProcesses({}).UUIDString());
  AudioObjectID id = 77;
  EXPECT_EQ(AudioHardwareCreateProcessTap(&description, &id), kAudioHardwareNotRunningError);
  EXPECT_EQ(id, kAudioObjectUnknown);
  // The same description reached the server step just before; only the line break in its name now
  // has it refused earlier.
  description.name = "two\nlines";
  EXPECT_EQ(AudioHardwareCreateProcessTap(&description, &id), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioHardwareCreateProcessTap(nullptr, &id), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(5), kAudioHardwareNotRunningError);
}

TEST_F(CaptureClient, IOProcsWithoutServerOrWithUnknownIDs) {
  // A non-null start value shows that the failing call below writes nullptr; the pointer itself is
  // not followed here.
  AudioDeviceIOProcID proc = reinterpret_cast<AudioDeviceIOProcID>(0x1);
  auto block = [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                  const AudioTimeStamp*) {};
  EXPECT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, 9, nullptr, block), kAudioHardwareNotRunningError);
  EXPECT_EQ(proc, nullptr);
  // A missing block is refused before the server is looked for, which the different error code
  // shows.
  EXPECT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, 9, nullptr, nullptr), kAudioHardwareIllegalOperationError);
  // A made-up handle that no create call returned. The three calls below report a bad object
  // rather than a missing server, so the library recognises unknown handles by itself.
  auto* unknown = reinterpret_cast<AudioDeviceIOProcID>(0x10);
  EXPECT_EQ(AudioDeviceStart(9, unknown), kAudioHardwareBadObjectError);
  EXPECT_EQ(AudioDeviceStop(9, unknown), kAudioHardwareBadObjectError);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(9, unknown), kAudioHardwareBadObjectError);
}

}  // namespace
