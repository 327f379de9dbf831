// A scripted stand-in for the audio client library, linked into a test build
// of "capture-system" so that the command's set-up, teardown and finishing
// paths can be driven without an audio server.
//
// Controlled by the environment of the test process:
//   FAKE_HAL_LOG        file that receives one line per platform call (required)
//   FAKE_HAL_FAIL       "<call>:<status>" with call tap, aggregate, ioproc, start;
//                       "ioproc-null" makes IO proc creation succeed without an ID
//   FAKE_HAL_FORMAT     float (default), planar, int16, int24, unreadable
//   FAKE_HAL_RATE       the aggregate's input rate (default 48000; 0 reports none)
//   FAKE_HAL_CHANNELS   source channels (default 2)
//   FAKE_HAL_OUTPUT_UID UID of the default output (default "fake-speakers");
//                       "<unreadable>" makes the default output read fail
//   FAKE_HAL_OUTPUT_MOVES "1": a new default output from the second read on,
//                       as if it changed while the command was setting up
// SIGUSR1 announces a new default output device, SIGUSR2 a new nominal rate of
// the aggregate, each to the listeners registered for it.
//
// The IO thread delivers a cycle every 10 ms holding a constant frame: left
// 0.5, right -0.25 (int16: 1000, -2000), further channels 0.9 (int16: 3000).
#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/AudioHardwareAggregate.h>
#include <CoreAudio/AudioHardwareIOProc.h>
#include <CoreAudio/AudioHardwareTapping.h>
#include <CoreFoundation/CFSupport.h>

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The numbers are distinct, so a logged ID tells which object was meant. The moved default output
// uses kFakeOutputID + 1, and process objects start above 100000, clear of all of these.
constexpr AudioObjectID kFakeTapID = 100;
constexpr AudioObjectID kFakeAggregateID = 200;
constexpr AudioObjectID kFakeOutputID = 50;

// The fallback applies only to an unset variable; one that is set but empty yields the empty
// string.
std::string env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

void logLine(const std::string& line) {
  // Opened at the first logged line and kept open, so later changes to FAKE_HAL_LOG have no
  // effect. Append mode adds to what an existing log already holds.
  static int fd = ::open(env("FAKE_HAL_LOG", "/dev/null").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::string text = line + "\n";
  // Text and newline go out in a single unbuffered write, so a line is in the file as soon as the
  // call returns, even if the process is killed afterwards.
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
}

// Status forced for a call, 0 when none.
OSStatus forcedFailure(const std::string& call) {
  // "tap:-50" makes the call "tap" return -50 and leaves the others alone. "ioproc-null" has no
  // colon and therefore forces nothing here; the IO proc creation looks for it itself.
  const std::string fail = env("FAKE_HAL_FAIL");
  const auto colon = fail.find(':');
  if (colon == std::string::npos || fail.substr(0, colon) != call) return 0;
  return static_cast<OSStatus>(std::strtol(fail.c_str() + colon + 1, nullptr, 10));
}

// A selector packs four characters into 32 bits, first character in the highest byte: 0x644F7574
// becomes "dOut". The fifth element ends the string.
std::string selectorText(AudioObjectPropertySelector selector) {
  char text[5] = {static_cast<char>(selector >> 24), static_cast<char>(selector >> 16),
                  static_cast<char>(selector >> 8), static_cast<char>(selector), 0};
  return text;
}

struct Listener {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  dispatch_queue_t queue;
  AudioObjectPropertyListenerBlock block;
};
// Guards gListeners, which is filled by the registering thread and read from a dispatch worker
// when a signal arrives.
std::mutex gListenersMutex;
std::vector<Listener> gListeners;

void notify(AudioObjectID object, AudioObjectPropertySelector selector) {
  std::lock_guard<std::mutex> lock(gListenersMutex);
  for (const Listener& l : gListeners) {
    if (l.object == object && l.address.mSelector == selector) {
      // Address and block are copied because the closure runs later on the listener's queue, when
      // the vector may have moved its elements. The lock covers only the queueing and not the
      // listener's own code.
      AudioObjectPropertyAddress address = l.address;
      auto block = l.block;
      dispatch_async(l.queue, [block, address] { block(1, &address); });
    }
  }
}

void watchSignalsOnce() {
  static std::once_flag once;
  // Called for every registration, but a second set of sources would deliver each signal's
  // notification twice.
  std::call_once(once, [] {
    for (int signalNumber : {SIGUSR1, SIGUSR2}) {
      // The handler runs as ordinary code on a global queue and not in signal context, so it may
      // take the mutex and allocate.
      dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, signalNumber, 0,
                                                        dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0));
      dispatch_source_set_event_handler(source, [signalNumber] {
        if (signalNumber == SIGUSR1) notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
        else notify(kFakeAggregateID, kAudioDevicePropertyNominalSampleRate);
      });
      // Dispatch sources are created inactive and deliver nothing until resumed.
      dispatch_resume(source);
    }
  });
}

// The IO side of the one aggregate.
struct FakeIO {
  AudioDeviceIOBlock block;
  bool created = false;
  std::thread thread;
  // Written by the threads that start and stop the device and read by the IO thread on each cycle,
  // hence atomic.
  std::atomic<bool> running{false};
};
// There is just one, and its address doubles as the IO proc ID handed to the command.
FakeIO gIO;

// Reads the script once, builds the data for a single cycle and then passes the same buffers to
// the block again and again until the device is stopped.
void runIOThread() {
  const std::string kind = env("FAKE_HAL_FORMAT", "float");
  const double rate = std::strtod(env("FAKE_HAL_RATE", "48000").c_str(), nullptr);
  const uint32_t channels = static_cast<uint32_t>(std::strtoul(env("FAKE_HAL_CHANNELS", "2").c_str(), nullptr, 10));
  // One cycle is a hundredth of a second: 480 frames at 48000, 441 at 44100. A rate of 0, or one
  // of a million and above, still gives 480 frames, so the block gets data even when the reported
  // format has no usable rate.
  const uint32_t frames = static_cast<uint32_t>((rate > 0 && rate < 1e6 ? rate : 48000) / 100);
  const uint32_t bytesPerSample = kind == "int16" ? 2 : kind == "int24" ? 3 : 4;
  const bool planar = kind == "planar";

  // Planar data has one buffer per channel, everything else a single interleaved one. With 480
  // float frames in stereo that is two buffers of 1920 bytes or one of 3840.
  std::vector<std::vector<uint8_t>> planes(planar ? channels : 1,
                                           std::vector<uint8_t>(size_t{frames} * bytesPerSample * (planar ? 1 : channels)));
  // Samples are copied bytewise because the storage is a plain byte buffer and an address in it
  // need not be aligned for the sample type.
  auto put = [&](uint8_t* p, uint32_t channel) {
    if (kind == "int16" || kind == "int24") {
      const int16_t v = channel == 0 ? 1000 : channel == 1 ? -2000 : 3000;
      std::memcpy(p, &v, 2);
    } else {
      const float v = channel == 0 ? 0.5f : channel == 1 ? -0.25f : 0.9f;
      std::memcpy(p, &v, 4);
    }
  };
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < channels; ++c) {
      // For stereo floats, frame 1 of channel 1 lies at byte 4 of its own plane, or at byte (1 * 2
      // + 1) * 4 = 12 of the interleaved buffer.
      if (planar) put(planes[c].data() + size_t{f} * bytesPerSample, c);
      else put(planes[0].data() + (size_t{f} * channels + c) * bytesPerSample, c);
    }
  }
  // AudioBufferList ends in an array that is declared with one element but used with as many as
  // needed, so the storage is sized by hand. The struct already includes one entry, which leaves
  // one to spare.
  std::vector<uint8_t> listStorage(sizeof(AudioBufferList) + planes.size() * sizeof(AudioBuffer));
  auto* list = reinterpret_cast<AudioBufferList*>(listStorage.data());
  list->mNumberBuffers = static_cast<UInt32>(planes.size());
  for (size_t i = 0; i < planes.size(); ++i) {
    // The data pointers refer to planes, which must not be resized from here on.
    list->mBuffers[i].mNumberChannels = planar ? 1 : channels;
    list->mBuffers[i].mDataByteSize = static_cast<UInt32>(planes[i].size());
    list->mBuffers[i].mData = planes[i].data();
  }

  timespec next;
  // The schedule uses the monotonic clock, which changes to the system time do not move.
  clock_gettime(CLOCK_MONOTONIC, &next);
  AudioTimeStamp now{};
  while (gIO.running.load()) {
    // The output list is null, as only input is simulated. The three time arguments are the same
    // stamp, in which just the sample time advances.
    gIO.block(&now, list, &now, nullptr, &now);
    now.mSampleTime += frames;
    next.tv_nsec += 10'000'000;
    // clock_nanosleep rejects nanoseconds of a full second or more, so the excess is carried:
    // 995,000,000 + 10,000,000 becomes one second and 5,000,000.
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    // Sleeps until an absolute time. The time spent in the block is thus absorbed by the wait and
    // does not add up as drift.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

// The value under key, described for the log: text as is, booleans 0/1,
// "-" when absent, "?" for another type.
std::string describe(CFDictionaryRef dict, const char* key) {
  CFOwned<CFStringRef> k(cfStringFromUtf8(key));
  // The returned reference is borrowed from the dictionary, so it is not released here.
  CFTypeRef value = CFDictionaryGetValue(dict, k.get());
  if (value == nullptr) return "-";
  if (CFGetTypeID(value) == CFStringGetTypeID()) return cfStringToUtf8(static_cast<CFStringRef>(value));
  if (CFGetTypeID(value) == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "1" : "0";
  return "?";
}

}  // namespace

// Answers process lookup, default output, output UID and the aggregate's input format; any other
// pair of object and selector is an unknown property. The script variables are read anew on each
// call.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize, void* outData) {
  const AudioObjectPropertySelector selector = address->mSelector;
  if (object == kAudioObjectSystemObject && selector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
    // The qualifier carries the PID to translate, so its size must match exactly, whereas the
    // output buffer may be larger than needed.
    if (qualifierSize != sizeof(pid_t) || *ioDataSize < sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
    pid_t pid;
    std::memcpy(&pid, qualifier, sizeof pid);
    // A live process is a known client; its object ID is 100000 + its PID.
    const AudioObjectID result = pid > 0 && ::kill(pid, 0) == 0 ? 100000 + static_cast<AudioObjectID>(pid) : 0;
    // A PID that kill with signal 0 cannot reach gives object 0 with a success status, while PID
    // 4321, if alive, gives 104321.
    std::memcpy(outData, &result, sizeof result);
    *ioDataSize = sizeof result;
    return 0;
  }
  if (object == kAudioObjectSystemObject && selector == kAudioHardwarePropertyDefaultOutputDevice) {
    if (env("FAKE_HAL_OUTPUT_UID", "fake-speakers") == "<unreadable>") return kAudioHardwareUnspecifiedError;
    static std::atomic<int> reads{0};
    // fetch_add returns the count before this read: 0 for the first, which keeps the old device,
    // and 1 for the second, which moves. Reads are counted only while the variable is "1".
    const bool moved = env("FAKE_HAL_OUTPUT_MOVES") == "1" && reads.fetch_add(1) > 0;
    // The moved device has no UID branch below, so asking for its UID returns an unknown property
    // error.
    const AudioObjectID result = moved ? kFakeOutputID + 1 : kFakeOutputID;
    std::memcpy(outData, &result, sizeof result);
    *ioDataSize = sizeof result;
    return 0;
  }
  if (object == kFakeOutputID && selector == kAudioDevicePropertyDeviceUID) {
    // A newly created string is handed out and not released here, so the reference passes to the
    // caller.
    CFStringRef uid = cfStringFromUtf8(env("FAKE_HAL_OUTPUT_UID", "fake-speakers"));
    std::memcpy(outData, &uid, sizeof uid);
    *ioDataSize = sizeof uid;
    return 0;
  }
  if (object == kFakeAggregateID && selector == kAudioDevicePropertyStreamFormat &&
      address->mScope == kAudioObjectPropertyScopeInput) {
    const std::string kind = env("FAKE_HAL_FORMAT", "float");
    if (kind == "unreadable") return kAudioHardwareUnknownPropertyError;
    if (*ioDataSize < sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
    AudioStreamBasicDescription format{};
    // Reported exactly as scripted, even 0, whereas the IO thread falls back to 48000 for its own
    // pacing.
    format.mSampleRate = std::strtod(env("FAKE_HAL_RATE", "48000").c_str(), nullptr);
    format.mFormatID = kAudioFormatLinearPCM;
    format.mChannelsPerFrame = static_cast<UInt32>(std::strtoul(env("FAKE_HAL_CHANNELS", "2").c_str(), nullptr, 10));
    format.mFramesPerPacket = 1;
    if (kind == "int16" || kind == "int24") {
      format.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
      format.mBitsPerChannel = kind == "int16" ? 16 : 24;
    } else {
      // The planar kind differs from the default only by this extra flag; both use 32-bit floats.
      format.mFormatFlags = AudioFormatFlags{kAudioFormatFlagsNativeFloatPacked} | (kind == "planar" ? AudioFormatFlags{kAudioFormatFlagIsNonInterleaved} : 0u);
      format.mBitsPerChannel = 32;
    }
    std::memcpy(outData, &format, sizeof format);
    *ioDataSize = sizeof format;
    return 0;
  }
  return kAudioHardwareUnknownPropertyError;
}

// The device directory's other calls, linked in with it but not used by the command.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress*, UInt32, const void*, UInt32*) {
  return kAudioHardwareUnknownPropertyError;
}
OSStatus AudioObjectSetPropertyData(AudioObjectID, const AudioObjectPropertyAddress*, UInt32, const void*, UInt32,
                                    const void*) {
  return kAudioHardwareUnknownPropertyError;
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                             dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) {
  logLine("listen object=" + std::to_string(object) + " selector=" + selectorText(address->mSelector) +
          (queue == dispatch_get_main_queue() ? " queue=main" : " queue=other"));
  // The signal sources are set up with the first listener, since there is nobody to notify before
  // that.
  watchSignalsOnce();
  std::lock_guard<std::mutex> lock(gListenersMutex);
  // The address is stored by value because the caller's struct may be gone when a notification is
  // sent.
  gListeners.push_back({object, *address, queue, std::move(listener)});
  return 0;
}

OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* outTapID) {
  std::string processes;
  for (AudioObjectID p : description->processes) processes += (processes.empty() ? "" : ",") + std::to_string(p);
  // Logged before a failure is forced, so the log also shows attempts that did not succeed. The
  // other calls keep the same order.
  logLine("tap name=" + description->name + " mute=" + std::to_string(description->muteBehavior) +
          " private=" + std::to_string(description->isPrivate) + " exclusive=" + std::to_string(description->isExclusive) +
          " mono=" + std::to_string(description->isMono) + " processes=" + (processes.empty() ? "-" : processes) +
          " uuid=" + description->UUIDString());
  // A non-zero status leaves the output ID untouched, so the caller keeps whatever it held.
  if (OSStatus status = forcedFailure("tap")) return status;
  *outTapID = kFakeTapID;
  return 0;
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
  logLine("destroy-tap " + std::to_string(tapID));
  // The call is logged whatever the ID is, but only the tap's own ID succeeds. Nothing is tracked,
  // so a second destroy shows up in the log rather than as an error.
  return tapID == kFakeTapID ? 0 : kAudioHardwareBadObjectError;
}

OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef description, AudioObjectID* outDeviceID) {
  std::string taps = "-";
  CFOwned<CFStringRef> tapsKey(cfStringFromUtf8(kAudioAggregateDeviceTapListKey));
  // Without a list the log shows "-"; an empty list leaves the text empty, so the two can be told
  // apart.
  if (auto list = static_cast<CFArrayRef>(CFDictionaryGetValue(description, tapsKey.get()))) {
    taps.clear();
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
      auto tap = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, i));
      // Each tap is written as UID and drift flag, joined by commas: two taps A and B with drift
      // compensation on for A only give "A:1,B:0".
      taps += (i ? "," : "") + describe(tap, kAudioSubTapUIDKey) + ":" + describe(tap, kAudioSubTapDriftCompensationKey);
    }
  }
  CFOwned<CFStringRef> subDevicesKey(cfStringFromUtf8(kAudioAggregateDeviceSubDeviceListKey));
  logLine("aggregate name=" + describe(description, kAudioAggregateDeviceNameKey) +
          " uid=" + describe(description, kAudioAggregateDeviceUIDKey) +
          " private=" + describe(description, kAudioAggregateDeviceIsPrivateKey) +
          " stacked=" + describe(description, kAudioAggregateDeviceIsStackedKey) +
          " tapautostart=" + describe(description, kAudioAggregateDeviceTapAutoStartKey) + " taps=" + taps +
          " clock=" + describe(description, kAudioAggregateDeviceClockDeviceKey) +
          " subdevices=" + (CFDictionaryGetValue(description, subDevicesKey.get()) ? "yes" : "-"));
  if (OSStatus status = forcedFailure("aggregate")) return status;
  *outDeviceID = kFakeAggregateID;
  return 0;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
  logLine("destroy-aggregate " + std::to_string(deviceID));
  return deviceID == kFakeAggregateID ? 0 : kAudioHardwareBadObjectError;
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID device,
                                            dispatch_queue_t queue, AudioDeviceIOBlock block) {
  logLine("ioproc device=" + std::to_string(device) + (queue ? " queue=given" : " queue=none"));
  // Reports success without writing the output ID or storing the block, which lets a test drive
  // the case of a missing ID.
  if (env("FAKE_HAL_FAIL") == "ioproc-null") return 0;
  if (OSStatus status = forcedFailure("ioproc")) return status;
  // Must be stored before the device starts, since the IO thread calls the block without checking
  // it.
  gIO.block = std::move(block);
  gIO.created = true;
  *outIOProcID = reinterpret_cast<AudioDeviceIOProcID>(&gIO);
  return 0;
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  // A wrong handle is only noted in the log; the start goes on regardless.
  logLine("start device=" + std::to_string(device) + (procID == reinterpret_cast<AudioDeviceIOProcID>(&gIO) ? " proc=ok" : " proc=bad"));
  if (OSStatus status = forcedFailure("start")) return status;
  // Set before the thread exists. The other way round, the thread could see false at its first
  // check and end without delivering a cycle.
  gIO.running = true;
  // A running thread has to be stopped before another start: assigning to a std::thread that is
  // still joinable terminates the process.
  gIO.thread = std::thread(runIOThread);
  return 0;
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID) {
  logLine("stop device=" + std::to_string(device));
  gIO.running = false;
  // Once the join returns, the block is not called again, so its resources can be released. The
  // wait lasts at most the current block call and the rest of its cycle. The check allows a stop
  // without a start. The block itself must not call this, as a thread cannot join itself.
  if (gIO.thread.joinable()) gIO.thread.join();
  return 0;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID) {
  logLine("destroy-ioproc device=" + std::to_string(device));
  // The thread is not touched here, so the device has to be stopped first for the block calls to
  // end.
  gIO.created = false;
  return 0;
}
