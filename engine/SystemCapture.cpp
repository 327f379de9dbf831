#include "SystemCapture.h"

#include "ByteRingBuffer.h"
#include "DeviceDirectory.h"
#include "StandardStreams.h"
#include "StreamLayout.h"
#include "SystemCaptureConversion.h"

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/AudioHardwareAggregate.h>
#include <CoreAudio/AudioHardwareIOProc.h>
#include <CoreAudio/AudioHardwareTapping.h>
#include <CoreAudio/CATapDescription.h>
#include <CoreFoundation/CFSupport.h>
#include <dispatch/dispatch.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <memory>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kTapName = "Orvane Works System Tap";
constexpr const char* kAggregateName = "Orvane System Audio Tap";
constexpr const char* kAggregateUIDPrefix = "com.orvaneworks.tap.";
constexpr int64_t kWriterChunkBytes = 8192;
constexpr double kDefaultRate = 48000;
// How often the writer looks at standard output while no audio arrives.
constexpr int64_t kReaderCheckNs = 200 * int64_t{NSEC_PER_MSEC};
// How long the teardown may take once the capture is ending. The tap and the
// aggregate belong to this process's connection and go with it anyway; an
// audio server that has stopped answering (stopped, wedged) must not keep the
// capture, and a machine muted by it, alive for seconds per request.
constexpr int64_t kTeardownDeadlineNs = 800 * int64_t{NSEC_PER_MSEC};
constexpr const char* kTeardownCutShortLine =
    "capture-system: ending without teardown (the audio server did not answer within 800 ms)";

// The objects that teardown destroys. Written on the main thread during
// set-up, before the IO proc starts; afterwards read and cleared only by
// finishCapture, which runs on the main queue. Nothing else touches them.
struct CaptureObjects {
  AudioObjectID tapID = kAudioObjectUnknown;
  AudioObjectID aggregateID = kAudioObjectUnknown;
  AudioDeviceIOProcID ioProcID = nullptr;
};
CaptureObjects gCapture;

// How the capture ends: fixed by the first way out to begin (a signal, the
// reader gone, a restart), whichever thread it begins on.
struct Ending {
  int32_t status = 0;
  std::optional<std::string> message;
};
std::once_flag gEndingOnce;
Ending gEnding;
// Set by the one party that exits: the teardown when it completes in time,
// else the deadline.
std::atomic<bool> gExitClaimed{false};

// Claims the exit; a party that loses waits for the winner's _Exit.
void claimExitOrWait() {
  if (!gExitClaimed.exchange(true)) return;
  for (;;) ::pause();
}

// Fixes the ending on the first call and starts the teardown's deadline; at
// the deadline the process exits with that ending's status and line, and a
// line saying the teardown was cut short. Any thread.
const Ending& beginEnding(int32_t status, const std::optional<std::string>& message) {
  std::call_once(gEndingOnce, [&] {
    gEnding = Ending{status, message};
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kTeardownDeadlineNs),
                   dispatch_get_global_queue(QOS_CLASS_USER_INTERACTIVE, 0), [] {
                     if (gExitClaimed.exchange(true)) return;
                     if (gEnding.message) std::fprintf(stderr, "%s\n", gEnding.message->c_str());
                     std::fprintf(stderr, "%s\n", kTeardownCutShortLine);
                     std::fflush(stderr);
                     std::_Exit(gEnding.status);
                   });
  });
  return gEnding;
}

// Ends the capture from another thread than the main one: the deadline runs
// from now, even while the main thread still waits on the audio server (in
// set-up, or in a teardown begun for another reason).
void endCapture(int32_t status, const std::optional<std::string>& message) {
  beginEnding(status, message);
  dispatch_async(dispatch_get_main_queue(), [status, message] { finishCapture(status, message); });
}

std::string newUUIDText() {
  CFOwned<CFUUIDRef> uuid(CFUUIDCreate(kCFAllocatorDefault));
  CFOwned<CFStringRef> text(uuid ? CFUUIDCreateString(kCFAllocatorDefault, uuid.get()) : nullptr);
  return cfStringToUtf8(text.get());
}

// The aggregate's description: one private, auto-started tap with drift
// compensation, no sub-devices, clocked by the default output when its UID
// is known.
CFOwned<CFDictionaryRef> makeAggregateDescription(const std::string& aggregateUID, const std::string& tapUID,
                                                  const std::string& clockUID) {
  CFOwned<CFStringRef> tapUIDText(cfStringFromUtf8(tapUID));
  const void* subTapKeys[] = {CFSTR(kAudioSubTapUIDKey), CFSTR(kAudioSubTapDriftCompensationKey)};
  const void* subTapValues[] = {tapUIDText.get(), kCFBooleanTrue};
  CFOwned<CFDictionaryRef> subTap(CFDictionaryCreate(kCFAllocatorDefault, subTapKeys, subTapValues, 2,
                                                     &kCFTypeDictionaryKeyCallBacks,
                                                     &kCFTypeDictionaryValueCallBacks));
  const void* tapList[] = {subTap.get()};
  CFOwned<CFArrayRef> taps(CFArrayCreate(kCFAllocatorDefault, tapList, 1, &kCFTypeArrayCallBacks));

  CFOwned<CFStringRef> name(cfStringFromUtf8(kAggregateName));
  CFOwned<CFStringRef> uid(cfStringFromUtf8(aggregateUID));
  CFOwned<CFStringRef> clock(clockUID.empty() ? nullptr : cfStringFromUtf8(clockUID));
  std::vector<const void*> keys = {CFSTR(kAudioAggregateDeviceNameKey),      CFSTR(kAudioAggregateDeviceUIDKey),
                                   CFSTR(kAudioAggregateDeviceIsPrivateKey), CFSTR(kAudioAggregateDeviceIsStackedKey),
                                   CFSTR(kAudioAggregateDeviceTapAutoStartKey), CFSTR(kAudioAggregateDeviceTapListKey)};
  std::vector<const void*> values = {name.get(),     uid.get(),      kCFBooleanTrue,
                                     kCFBooleanFalse, kCFBooleanTrue, taps.get()};
  if (clock) {
    keys.push_back(CFSTR(kAudioAggregateDeviceClockDeviceKey));
    values.push_back(clock.get());
  }
  return CFOwned<CFDictionaryRef>(CFDictionaryCreate(kCFAllocatorDefault, keys.data(), values.data(),
                                                     static_cast<CFIndex>(keys.size()),
                                                     &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

// Half a second of frames at the source rate, for the ring; a rate that is
// not a positive finite number (only possible when the device reported none
// and the caller asked for such a rate) gets the smallest ring.
int64_t halfSecondFrames(double sampleRate) {
  const double frames = std::floor(sampleRate * 0.5);
  if (!(frames >= 1) || frames > 1e7) return 1;
  return static_cast<int64_t>(frames);
}

// A set-up failure: destroy, newest first, what exists, then report and exit 2.
[[noreturn]] void failSetUp(const char* call, OSStatus status) {
  if (gCapture.ioProcID != nullptr) AudioDeviceDestroyIOProcID(gCapture.aggregateID, gCapture.ioProcID);
  if (gCapture.aggregateID != kAudioObjectUnknown) AudioHardwareDestroyAggregateDevice(gCapture.aggregateID);
  if (gCapture.tapID != kAudioObjectUnknown) AudioHardwareDestroyProcessTap(gCapture.tapID);
  claimExitOrWait();
  std::fprintf(stderr, "%s failed: %d\n", call, static_cast<int>(status));
  std::fflush(stderr);
  std::_Exit(2);
}

// Ends the capture as a failed write of standard output does: quietly when
// the reader has gone, with the failure line and its exit code otherwise.
void endAfterStdoutWrite(StdoutWrite outcome, int error) {
  if (outcome == StdoutWrite::failed) endCapture(kStdoutFailedExitCode, stdoutFailureLine(error));
  else endCapture(0, std::nullopt);
}

// True when standard output reports that its reader has gone (a pipe whose
// read end is closed shows POLLERR, a socket or terminal POLLHUP). Asks
// for no events, so a writable or full pipe reports nothing.
bool stdoutReaderGone() {
  pollfd p{STDOUT_FILENO, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// Drains the ring to standard output; runs on a global queue for the rest of
// the process. A write that does not complete hands the teardown to the main
// queue and ends the loop. While no audio comes (an unknown source format,
// nothing playing), the reader's going is noticed by looking at standard
// output between waits, so the capture (and a muted machine) never outlives
// its caller.
void runWriterLoop(std::shared_ptr<ByteRingBuffer> ring, dispatch_semaphore_t wakeUp) {
  std::unique_ptr<uint8_t[]> chunk(new uint8_t[kWriterChunkBytes]);
  for (;;) {
    if (dispatch_semaphore_wait(wakeUp, dispatch_time(DISPATCH_TIME_NOW, kReaderCheckNs)) != 0) {
      if (!stdoutReaderGone()) continue;
      endCapture(0, std::nullopt);
      return;
    }
    for (int64_t n; (n = ring->read(chunk.get(), kWriterChunkBytes, false)) > 0;) {
      int error = 0;
      const StdoutWrite outcome = writeAllToStdout(chunk.get(), n, &error);
      if (outcome != StdoutWrite::complete) {
        endAfterStdoutWrite(outcome, error);
        return;
      }
    }
  }
}

// The signal's handler runs on a queue of its own, not the main one: the
// main thread may be waiting on the audio server, and the teardown's deadline
// must run from the signal.
void installSignalSource(int signalNumber) {
  static dispatch_queue_t signals = dispatch_queue_create("capture-system.signals", nullptr);
  std::signal(signalNumber, SIG_IGN);
  dispatch_source_t source =
      dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<uintptr_t>(signalNumber), 0, signals);
  dispatch_source_set_event_handler(source, [] { endCapture(0, std::nullopt); });
  dispatch_resume(source);
}

void addRestartListener(AudioObjectID object, AudioObjectPropertySelector selector, const char* message) {
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  AudioObjectAddPropertyListenerBlock(object, &address, dispatch_get_main_queue(),
                                      [message](UInt32, const AudioObjectPropertyAddress*) {
                                        finishCapture(3, std::string(message));
                                      });
}

}  // namespace

std::optional<AudioObjectID> translatePIDToProcessObject(int32_t pid) {
  const AudioObjectPropertyAddress address{kAudioHardwarePropertyTranslatePIDToProcessObject,
                                           kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  AudioObjectID object = kAudioObjectUnknown;
  UInt32 size = sizeof object;
  const OSStatus status =
      AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof pid, &pid, &size, &object);
  if (status != 0 || object == kAudioObjectUnknown) return std::nullopt;
  return object;
}

void finishCapture(int32_t status, const std::optional<std::string>& message) {
  const Ending& ending = beginEnding(status, message);
  if (gCapture.ioProcID != nullptr) {
    AudioDeviceStop(gCapture.aggregateID, gCapture.ioProcID);
    AudioDeviceDestroyIOProcID(gCapture.aggregateID, gCapture.ioProcID);
    gCapture.ioProcID = nullptr;
  }
  AudioHardwareDestroyAggregateDevice(gCapture.aggregateID);
  AudioHardwareDestroyProcessTap(gCapture.tapID);
  claimExitOrWait();
  if (ending.message) std::fprintf(stderr, "%s\n", ending.message->c_str());
  // _Exit, not exit: the writer thread may still be inside the ring or a
  // write, and the platform libraries' static state must not be destroyed
  // under it. Standard output is written unbuffered, so nothing is lost.
  std::fflush(stderr);
  std::_Exit(ending.status);
}

void runCaptureSystem(double sampleRate, uint32_t channels, std::optional<int32_t> excludePID, bool muteLocal) {
  // The conversion produces one sample per frame (a mix of left and right)
  // or two; any other count has no meaningful layout, and 0 would leave the
  // conversion no room at all. Refused like the other commands' unusable
  // values, before anything is created.
  if (channels != 1 && channels != 2) {
    std::fprintf(stderr, "capture-system supports --channels 1 or 2, not %u\n", channels);
    std::fflush(stderr);
    std::_Exit(1);
  }

  // 1. Leave out the engine's own output and, optionally, one more process.
  std::vector<AudioObjectID> excluded;
  if (auto self = translatePIDToProcessObject(static_cast<int32_t>(::getpid()))) excluded.push_back(*self);
  if (excludePID && *excludePID >= 1) {
    if (auto other = translatePIDToProcessObject(*excludePID)) excluded.push_back(*other);
  }

  // 2-3. The tap.
  CATapDescription tapDescription = CATapDescription::stereoGlobalTapButExcludeProcesses(std::move(excluded));
  tapDescription.name = kTapName;
  tapDescription.muteBehavior = muteLocal ? CATapMutedWhenTapped : CATapUnmuted;
  tapDescription.isPrivate = true;
  if (OSStatus status = AudioHardwareCreateProcessTap(&tapDescription, &gCapture.tapID); status != 0) {
    gCapture.tapID = kAudioObjectUnknown;
    failSetUp("AudioHardwareCreateProcessTap", status);
  }

  // 4-7. The private aggregate that carries the tap on its input stream.
  const std::string tapUID = tapDescription.UUIDString();
  const std::string aggregateUID = kAggregateUIDPrefix + newUUIDText();
  std::string clockUID;
  const AudioObjectID defaultOutput = getDefaultDeviceID(kAudioHardwarePropertyDefaultOutputDevice);
  if (defaultOutput != kAudioObjectUnknown) clockUID = getStringProperty(defaultOutput, kAudioDevicePropertyDeviceUID);
  {
    CFOwned<CFDictionaryRef> description = makeAggregateDescription(aggregateUID, tapUID, clockUID);
    if (OSStatus status = AudioHardwareCreateAggregateDevice(description.get(), &gCapture.aggregateID); status != 0) {
      gCapture.aggregateID = kAudioObjectUnknown;
      failSetUp("AudioHardwareCreateAggregateDevice", status);
    }
  }

  // 8. The source format; without one the requested rate stands and no
  // sample format is known, so nothing is converted.
  AudioStreamBasicDescription format{};
  const AudioObjectPropertyAddress formatAddress{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput,
                                                 kAudioObjectPropertyElementMain};
  UInt32 formatSize = sizeof format;
  // The readiness line announces a whole number: a rate that is no finite
  // number (from the device, or asked for when the device gives none) falls
  // back to the engine's default rate.
  double sourceRate = std::isfinite(sampleRate) ? sampleRate : kDefaultRate;
  uint32_t sourceChannels = 2;
  CaptureSourceFormat sourceFormat;
  if (AudioObjectGetPropertyData(gCapture.aggregateID, &formatAddress, 0, nullptr, &formatSize, &format) == 0) {
    if (format.mSampleRate > 0 && std::isfinite(format.mSampleRate)) sourceRate = format.mSampleRate;
    if (format.mChannelsPerFrame != 0) sourceChannels = format.mChannelsPerFrame;
    sourceFormat = captureSourceFormat(format);
  }

  // 9. Half a second of output audio between the IO thread and the writer.
  const int64_t bytesPerFrame = 2 * int64_t{channels};
  auto ring = std::make_shared<ByteRingBuffer>(halfSecondFrames(sourceRate) * bytesPerFrame, bytesPerFrame);
  dispatch_semaphore_t wakeUp = dispatch_semaphore_create(0);
  // Used only by the IO callback; lives as long as the process.
  int16_t* conversion = new int16_t[size_t{kMaxCaptureFrames} * channels]();

  // 10. Signals end the capture through the main queue.
  installSignalSource(SIGTERM);
  installSignalSource(SIGINT);

  // 11. The writer.
  dispatch_async(dispatch_get_global_queue(QOS_CLASS_USER_INTERACTIVE, 0), [ring, wakeUp] { runWriterLoop(ring, wakeUp); });

  // 12. The IO callback, on the aggregate's real-time IO thread: convert,
  // hand over through the ring, wake the writer. No allocation, and no lock
  // but the ring's.
  ByteRingBuffer* ioRing = ring.get();
  AudioDeviceIOBlock ioBlock = [ioRing, wakeUp, conversion, sourceFormat, channels](
                                   const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                                   AudioBufferList*, const AudioTimeStamp*) {
    const uint32_t frames = convertCaptureCycle(input, sourceFormat, channels, conversion);
    if (frames == 0) return;
    ioRing->write(conversion, int64_t{frames} * 2 * channels);
    dispatch_semaphore_signal(wakeUp);
  };
  {
    const OSStatus status =
        AudioDeviceCreateIOProcIDWithBlock(&gCapture.ioProcID, gCapture.aggregateID, nullptr, std::move(ioBlock));
    if (status != 0 || gCapture.ioProcID == nullptr) {
      gCapture.ioProcID = nullptr;
      failSetUp("AudioDeviceCreateIOProcIDWithBlock", status);
    }
  }

  // 13. Start; audio may reach standard output before the readiness line.
  if (OSStatus status = AudioDeviceStart(gCapture.aggregateID, gCapture.ioProcID); status != 0) {
    failSetUp("AudioDeviceStart (system tap)", status);
  }

  // 14. A new default output or a new tap rate means a new set-up: the
  // caller starts the command again.
  addRestartListener(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                     "RESTART_NEEDED default-output-changed");
  addRestartListener(gCapture.aggregateID, kAudioDevicePropertyNominalSampleRate,
                     "RESTART_NEEDED sample-rate-changed");
  // The tap and the aggregate live in the audio server: when it goes, so do
  // they, and only a new set-up against the next server brings audio back.
  addRestartListener(kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted,
                     "RESTART_NEEDED audio-server-lost");
  // A change between the read of step 5 and the listener's registration
  // would otherwise go unnoticed for good.
  if (getDefaultDeviceID(kAudioHardwarePropertyDefaultOutputDevice) != defaultOutput) {
    finishCapture(3, std::string("RESTART_NEEDED default-output-changed"));
  }

  // 15-16.
  std::fprintf(stderr, "READY capture-system rate=%s ch=%u srcCh=%u muteLocal=%d\n", truncatedRate(sourceRate).c_str(),
               channels, sourceChannels, muteLocal ? 1 : 0);
  std::fflush(stderr);
  dispatch_main();
}
