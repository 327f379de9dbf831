#pragma once
// "capture-system": everything the machine plays, except the engine itself
// and optionally one more process, as raw 16-bit PCM on standard output.
//
// A private process tap wrapped in a private aggregate device; the device's
// IO callback converts each cycle into a ring buffer, a writer thread drains
// the ring to standard output, and the main thread parks in the main
// dispatch queue, where every way of finishing (signal, reader gone, audio
// set-up changed) ends in finishCapture.
#include <CoreAudio/AudioHardwareBase.h>

#include <cstdint>
#include <optional>
#include <string>

// Never returns. channels must be 1 or 2: any other count is refused with one
// line on standard error and exit code 1 before anything is created.
[[noreturn]] void runCaptureSystem(double sampleRate, uint32_t channels, std::optional<int32_t> excludePID, bool muteLocal);

// The process object of a process ID, or nothing when the audio server does
// not know the process (or the ID translates to no object).
std::optional<AudioObjectID> translatePIDToProcessObject(int32_t pid);

// Teardown, on the main queue only: stops and destroys the IO proc, destroys
// the aggregate and the tap, writes the message (if any) as one line to
// standard error, and exits with the status. The first way out to begin (a
// signal's, the writer's or this call) sets status and message for good, and
// from then on the process ends within 800 ms: a teardown the audio server
// does not let finish by then is cut short with one more line.
[[noreturn]] void finishCapture(int32_t status, const std::optional<std::string>& message);
