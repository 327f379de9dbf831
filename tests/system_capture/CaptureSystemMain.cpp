// "capture-system" alone, parsed as the engine parses it, for the build that
// runs it on the scripted audio platform.
#include "CommandLine.h"
#include "StandardStreams.h"
#include "SystemCapture.h"

#include <csignal>

int main(int argc, char** argv) {
  reserveStandardStreams();
  std::signal(SIGPIPE, SIG_IGN);
  Args arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (arguments.empty() || arguments[0] != "capture-system") return 1;
  const CommandOptions options = parseCommandOptions(arguments, 2);
  runCaptureSystem(parseRateOption(arguments), options.channels, options.excludePID, options.muteLocal);
}
