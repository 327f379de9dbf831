/*
 * Turns the argument list into one command run. runEngine publishes the process-wide args, rate
 * and deviceUID, looks the first argument up in a fixed table and calls that entry with freshly
 * parsed options. The table's lambdas adapt commands of differing signatures to one function
 * pointer type and read rate and deviceUID only when called, so both must be set before dispatch.
 */
#include "CommandDispatch.h"

#include "Commands.h"

#include <cstdio>

const char* const kUsageLine =
    "Usage: orvane-audio-engine "
    "<list-devices|get-default-input|set-default-input|play-mic|capture-device|capture-system|"
    "check-accessibility|type-text|pause-media> [--device-uid UID] [--rate 48000] [--channels 1|2]";

namespace {

// A denial is an answer and not a failure: both outcomes return normally, so the exit code is 0
// either way.
void runCheckAccessibility(const CommandOptions& options) {
  std::fputs(checkAccessibilityTrusted(options.prompt) ? "{\"granted\":true}\n" : "{\"granted\":false}\n", stdout);
}

// Matched in this order; the first exact match runs.
const CommandEntry kCommands[] = {
    {"list-devices", 0, [](const CommandOptions&) { runListDevices(); }},
    {"get-default-input", 0, [](const CommandOptions&) { runGetDefaultInput(); }},
    {"set-default-input", 0, [](const CommandOptions&) { runSetDefaultInput(deviceUID); }},
    {"play-mic", 1, [](const CommandOptions& o) { runPlayMic(deviceUID, rate, o.channels); }},
    {"capture-device", 2, [](const CommandOptions& o) { runCaptureDevice(deviceUID, rate, o.channels); }},
    {"capture-system", 2,
     [](const CommandOptions& o) { runCaptureSystem(rate, o.channels, o.excludePID, o.muteLocal); }},
    {"check-accessibility", 0, runCheckAccessibility},
    {"type-text", 0, [](const CommandOptions& o) { runTypeText(o.sendMode); }},
    {"pause-media", 0, [](const CommandOptions&) { runPauseMedia(); }},
};

}  // namespace

const CommandEntry* findCommand(std::string_view command) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.word == command) return &entry;
  }
  return nullptr;
}

int runEngine(Args arguments) {
  // The parameter is moved from here, so everything below has to read args.
  args = std::move(arguments);
  if (args.empty()) {
    std::fprintf(stderr, "%s\n", kUsageLine);
    return 1;
  }
  rate = parseRateOption(args);
  deviceUID = parseArg("--device-uid", args);

  const CommandEntry* entry = findCommand(args[0]);
  if (entry == nullptr) {
    std::fprintf(stderr, "Unknown command: %s\n", args[0].c_str());
    return 1;
  }
  // The default travels with the entry: an unparsable "--channels" gives 2 for capture-device but
  // 1 for play-mic.
  entry->run(parseCommandOptions(args, entry->defaultChannels));
  return 0;
}
