// orvane-audio-engine: one process, one command.
#include "CommandDispatch.h"
#include "StandardStreams.h"

#include <csignal>

int main(int argc, char** argv) {
  reserveStandardStreams();
  // Before anything is read or written: a write to a standard stream whose
  // reader has gone must fail with EPIPE, not kill the process, so that the
  // capture commands can notice their caller leaving and exit with code 0.
  std::signal(SIGPIPE, SIG_IGN);
  return runEngine(Args(argv + (argc > 0 ? 1 : 0), argv + argc));
}
