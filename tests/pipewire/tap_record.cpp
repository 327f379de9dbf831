// tap-record: a HAL client that records the output of every process through
// a process tap, on a private aggregate of its own with no clock device (so
// nothing ties it to a device that a PipeWire restart takes away), and
// writes what its IO proc receives to standard output as interleaved stereo
// 32-bit float. With "--muted-when-tapped" the tapped streams are kept off
// the speakers while it records.
//
// It prints "READY" on standard error once the IO proc runs, and ends (the
// tap and the aggregate destroyed) when its standard input closes. Being a
// test tool, the IO proc writes to the pipe itself: the test reads it all
// the time.
#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/AudioHardwareAggregate.h>
#include <CoreAudio/AudioHardwareIOProc.h>
#include <CoreAudio/AudioHardwareTapping.h>
#include <CoreAudio/CATapDescription.h>
#include <CoreFoundation/CFSupport.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fail(const char* what, OSStatus status) {
  std::fprintf(stderr, "tap-record: %s: %d\n", what, static_cast<int>(status));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool muted = argc > 1 && std::strcmp(argv[1], "--muted-when-tapped") == 0;
  CATapDescription description = CATapDescription::stereoGlobalTapButExcludeProcesses({});
  description.name = "tap-record";
  description.isPrivate = true;
  description.muteBehavior = muted ? CATapMutedWhenTapped : CATapUnmuted;
  AudioObjectID tap = kAudioObjectUnknown;
  if (OSStatus s = AudioHardwareCreateProcessTap(&description, &tap); s != 0) return fail("tap", s);

  CFOwned<CFStringRef> tapUID(cfStringFromUtf8(description.UUIDString()));
  const void* subTapKeys[] = {CFSTR(kAudioSubTapUIDKey), CFSTR(kAudioSubTapDriftCompensationKey)};
  const void* subTapValues[] = {tapUID.get(), kCFBooleanTrue};
  CFOwned<CFDictionaryRef> subTap(CFDictionaryCreate(kCFAllocatorDefault, subTapKeys, subTapValues, 2,
                                                     &kCFTypeDictionaryKeyCallBacks,
                                                     &kCFTypeDictionaryValueCallBacks));
  const void* tapList[] = {subTap.get()};
  CFOwned<CFArrayRef> taps(CFArrayCreate(kCFAllocatorDefault, tapList, 1, &kCFTypeArrayCallBacks));
  CFOwned<CFStringRef> name(cfStringFromUtf8("tap-record"));
  CFOwned<CFStringRef> uid(cfStringFromUtf8("tap-record." + description.UUIDString()));
  const void* keys[] = {CFSTR(kAudioAggregateDeviceNameKey),      CFSTR(kAudioAggregateDeviceUIDKey),
                        CFSTR(kAudioAggregateDeviceIsPrivateKey), CFSTR(kAudioAggregateDeviceTapAutoStartKey),
                        CFSTR(kAudioAggregateDeviceTapListKey)};
  const void* values[] = {name.get(), uid.get(), kCFBooleanTrue, kCFBooleanTrue, taps.get()};
  CFOwned<CFDictionaryRef> aggregateDescription(CFDictionaryCreate(
      kCFAllocatorDefault, keys, values, 5, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  AudioObjectID aggregate = kAudioObjectUnknown;
  if (OSStatus s = AudioHardwareCreateAggregateDevice(aggregateDescription.get(), &aggregate); s != 0)
    return fail("aggregate", s);

  AudioDeviceIOProcID proc = nullptr;
  AudioDeviceIOBlock block = [](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                                AudioBufferList*, const AudioTimeStamp*) {
    if (input == nullptr || input->mNumberBuffers == 0 || input->mBuffers[0].mData == nullptr) return;
    const auto* data = static_cast<const char*>(input->mBuffers[0].mData);
    for (size_t left = input->mBuffers[0].mDataByteSize; left > 0;) {
      const ssize_t n = write(1, data, left);
      if (n <= 0) return;
      data += n;
      left -= static_cast<size_t>(n);
    }
  };
  if (OSStatus s = AudioDeviceCreateIOProcIDWithBlock(&proc, aggregate, nullptr, block); s != 0 || proc == nullptr)
    return fail("IO proc", s);
  if (OSStatus s = AudioDeviceStart(aggregate, proc); s != 0) return fail("start", s);
  std::fprintf(stderr, "READY\n");
  std::fflush(stderr);

  char c;
  while (read(0, &c, 1) > 0) {
  }
  AudioDeviceStop(aggregate, proc);
  AudioDeviceDestroyIOProcID(aggregate, proc);
  AudioHardwareDestroyAggregateDevice(aggregate);
  AudioHardwareDestroyProcessTap(tap);
  return 0;
}
