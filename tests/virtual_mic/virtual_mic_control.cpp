// virtual-mic-control: sets or shows the virtual microphone's input volume,
// mute and nominal rate through the audio server's client library, the way
// any application would (device by UID, controls by class).
//
//   virtual-mic-control UID show
//   virtual-mic-control UID volume SCALAR | mute 0|1 | rate HZ
//
// Exit code 0 on success; 1 with a line on standard error otherwise.
#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CFSupport.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Returns 1 so that main can report and exit in one statement. The status prints as a signed
// decimal, so a Core Audio four-character code shows up as a number: 'who?' appears as 2003332927.
int fail(const std::string& what, OSStatus status) {
  std::fprintf(stderr, "virtual-mic-control: %s failed: %d\n", what.c_str(), static_cast<int>(status));
  return 1;
}

// Callers keep the result in a named variable because the property calls take the address by
// pointer.
AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: virtual-mic-control UID show|volume SCALAR|mute 0|1|rate HZ\n");
    return 2;
  }
  const std::string verb = argv[2];
  // Only show works without a value. This check is what lets the branches below read argv[3], and
  // it also means an unrecognised verb with no value is reported as usage.
  if (verb != "show" && argc < 4) return fail("usage", -1);

  CFOwned<CFStringRef> uid(cfStringFromUtf8(argv[1]));
  // The lookup takes the UID as a qualifier, passed as a pointer to the CFStringRef, hence a
  // variable of its own. uid keeps the string alive during the call.
  CFStringRef uidRef = uid.get();
  AudioObjectID device = 0;
  UInt32 size = sizeof device;
  auto translate = global(kAudioHardwarePropertyTranslateUIDToDevice);
  OSStatus s = AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof uidRef, &uidRef, &size, &device);
  // A UID that matches no device can come back with status 0 and object ID 0, so both are tested.
  if (s != 0 || device == 0) return fail("finding the device", s);

  auto ctrl = global(kAudioObjectPropertyControlList);
  s = AudioObjectGetPropertyDataSize(device, &ctrl, 0, nullptr, &size);
  if (s != 0) return fail("control list size", s);
  // The size is in bytes: 8 bytes make room for two 4-byte IDs. The same size is then passed in as
  // the buffer's capacity.
  std::vector<AudioObjectID> controls(size / sizeof(AudioObjectID));
  s = AudioObjectGetPropertyData(device, &ctrl, 0, nullptr, &size, controls.data());
  if (s != 0) return fail("control list", s);
  AudioObjectID volume = 0, mute = 0;
  // Controls are recognised by exact class. One whose class can't be read is skipped, and if
  // several share a class the last one listed wins.
  for (AudioObjectID c : controls) {
    AudioClassID cls = 0;
    UInt32 n = sizeof cls;
    auto clas = global(kAudioObjectPropertyClass);
    if (AudioObjectGetPropertyData(c, &clas, 0, nullptr, &n, &cls) != 0) continue;
    if (cls == kAudioVolumeControlClassID) volume = c;
    if (cls == kAudioMuteControlClassID) mute = c;
  }

  if (verb == "show") {
    // These start values lie outside the normal readings (scalar 0 to 1, mute 0 or 1), so a read
    // that leaves its variable untouched prints as volume=-1, mute=2 or rate=0.
    Float32 scalar = -1;
    UInt32 muted = 2;
    Float64 rate = 0;
    UInt32 n = sizeof scalar;
    auto lcsv = global(kAudioLevelControlPropertyScalarValue);
    auto bcvl = global(kAudioBooleanControlPropertyValue);
    auto nsrt = global(kAudioDevicePropertyNominalSampleRate);
    AudioObjectGetPropertyData(volume, &lcsv, 0, nullptr, &n, &scalar);
    // The size is both input and output, so it is set again before each read; the 8-byte rate
    // would not fit a leftover 4.
    n = sizeof muted;
    AudioObjectGetPropertyData(mute, &bcvl, 0, nullptr, &n, &muted);
    n = sizeof rate;
    AudioObjectGetPropertyData(device, &nsrt, 0, nullptr, &n, &rate);
    std::printf("volume=%g mute=%u rate=%g\n", static_cast<double>(scalar), muted, rate);
    return 0;
  }
  if (verb == "volume") {
    const Float32 scalar = std::strtof(argv[3], nullptr);
    auto lcsv = global(kAudioLevelControlPropertyScalarValue);
    s = AudioObjectSetPropertyData(volume, &lcsv, 0, nullptr, sizeof scalar, &scalar);
    return s == 0 ? 0 : fail("setting the volume", s);
  }
  if (verb == "mute") {
    // The boolean control's value is a 32-bit integer, so a C++ bool would have the wrong size.
    const UInt32 value = static_cast<UInt32>(std::strtoul(argv[3], nullptr, 10));
    auto bcvl = global(kAudioBooleanControlPropertyValue);
    s = AudioObjectSetPropertyData(mute, &bcvl, 0, nullptr, sizeof value, &value);
    return s == 0 ? 0 : fail("setting mute", s);
  }
  if (verb == "rate") {
    const Float64 rate = std::strtod(argv[3], nullptr);
    auto nsrt = global(kAudioDevicePropertyNominalSampleRate);
    // The rate belongs to the device itself, not to a control. Status 0 means the request was
    // accepted; the change may take effect later.
    s = AudioObjectSetPropertyData(device, &nsrt, 0, nullptr, sizeof rate, &rate);
    return s == 0 ? 0 : fail("setting the rate", s);
  }
  return fail("unknown verb " + verb, -1);
}
