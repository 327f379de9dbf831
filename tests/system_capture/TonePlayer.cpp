// tone-player FREQUENCY [AMPLITUDE]: plays a sine into the default output
// device through an IO proc until it is killed, as an ordinary client process
// of the audio server. Prints "PLAYING <pid>" once the device runs.
// tone-player --list-devices: prints the UID of every device this process
// is shown, one a line (what another client of the server sees).
#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/AudioHardwareIOProc.h>
#include <CoreFoundation/CFSupport.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Asks for the byte size of the device list first, then fetches the IDs into a vector of that
// size. The result is the exit code of the process: 1 if the list cannot be read, otherwise 0.
int listDevices() {
  AudioObjectPropertyAddress address{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != 0) return 1;
  std::vector<AudioObjectID> devices(size / sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, devices.data()) != 0) return 1;
  address.mSelector = kAudioDevicePropertyDeviceUID;
  for (AudioObjectID device : devices) {
    CFStringRef uid = nullptr;
    UInt32 uidSize = sizeof uid;
    // A device whose UID cannot be read is left out, and the listing goes on.
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &uidSize, &uid) != 0 || uid == nullptr) continue;
    // The property call hands over a reference to the string, which the caller has to release.
    CFOwned<CFStringRef> owned(uid);
    std::printf("%s\n", cfStringToUtf8(owned.get()).c_str());
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--list-devices") == 0) return listDevices();
  if (argc < 2) {
    std::fprintf(stderr, "usage: tone-player FREQUENCY [AMPLITUDE]\n");
    return 2;
  }
  const double frequency = std::strtod(argv[1], nullptr);
  const float amplitude = argc > 2 ? std::strtof(argv[2], nullptr) : 0.25f;

  AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  AudioObjectID device = 0;
  UInt32 size = sizeof device;
  // The call can succeed and still report object 0, meaning there is no default device.
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device) != 0 || device == 0) {
    std::fprintf(stderr, "tone-player: no default output\n");
    return 1;
  }
  address.mSelector = kAudioDevicePropertyNominalSampleRate;
  // Stays in use if the rate query below fails.
  Float64 rate = 48000;
  size = sizeof rate;
  AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &rate);

  double phase = 0;
  // Radians per frame: 440 Hz at 48000 gives about 0.0576, or some 109 frames a period.
  const double step = 2 * M_PI * frequency / rate;
  AudioDeviceIOProcID proc = nullptr;
  // The block uses phase, step and amplitude by reference. They are locals of main, which must
  // therefore not return while the device runs.
  OSStatus status = AudioDeviceCreateIOProcIDWithBlock(
      &proc, device, nullptr,
      [&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*) {
        if (out == nullptr || out->mNumberBuffers == 0) return;
        AudioBuffer& buffer = out->mBuffers[0];
        // A channel count of zero would make the next line divide by zero.
        const UInt32 channels = buffer.mNumberChannels ? buffer.mNumberChannels : 1;
        // Samples are 4-byte floats, so 4096 bytes in two channels are 512 frames.
        const UInt32 frames = buffer.mDataByteSize / (4 * channels);
        auto* samples = static_cast<float*>(buffer.mData);
        for (UInt32 f = 0; f < frames; ++f) {
          const float v = amplitude * static_cast<float>(std::sin(phase));
          // The phase carries over between calls, so the wave joins without a click; wrapping it
          // at a full turn keeps its precision over a long run.
          phase = std::fmod(phase + step, 2 * M_PI);
          for (UInt32 c = 0; c < channels; ++c) samples[f * channels + c] = v;
        }
      });
  if (status == 0) status = AudioDeviceStart(device, proc);
  if (status != 0) {
    std::fprintf(stderr, "tone-player: status %d\n", static_cast<int>(status));
    return 1;
  }
  std::printf("PLAYING %d\n", static_cast<int>(getpid()));
  // Output to a pipe is buffered and this process does not exit by itself, so without the flush a
  // waiting reader would not see the line.
  std::fflush(stdout);
  // pause returns after a handled signal, hence the loop.
  for (;;) pause();
}
