// hal-watch: a HAL client that listens to the system object's device list
// and defaults and prints one line per notification, flushed at once:
//   "ready" once the listeners are in place, then
//   "devices", "default-input", "default-output" for each change.
// It ends when its standard input closes.
#include <CoreAudio/AudioHardware.h>
#include <dispatch/dispatch.h>

#include <unistd.h>

#include <cstdio>

int main() {
  dispatch_queue_t queue = dispatch_queue_create("hal-watch", DISPATCH_QUEUE_SERIAL);
  const struct {
    AudioObjectPropertySelector selector;
    const char* line;
  } watched[] = {{kAudioHardwarePropertyDevices, "devices"},
                 {kAudioHardwarePropertyDefaultInputDevice, "default-input"},
                 {kAudioHardwarePropertyDefaultOutputDevice, "default-output"}};
  for (const auto& w : watched) {
    AudioObjectPropertyAddress a{w.selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    const char* line = w.line;
    OSStatus s = AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &a, queue,
                                                     [line](UInt32, const AudioObjectPropertyAddress*) {
                                                       std::printf("%s\n", line);
                                                       std::fflush(stdout);
                                                     });
    if (s != 0) {
      std::fprintf(stderr, "hal-watch: listener %s: %d\n", line, static_cast<int>(s));
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
