/*
 * Checks how the hub is shut down when the application quits. startStandIn launches a Python
 * script that plays the hub, with a mode that sets its behaviour, and the script records the
 * requests and signals it receives. shutdownHub is then given the process, port, secret and log
 * handle, and the tests compare its outcome with that record. In every case the log must be closed
 * afterwards, whether or not there was a hub to stop.
 */
#include "HubShutdown.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

// A port of 0 means the script never reported one; record is the file it writes what it received
// to.
struct StandIn {
  std::optional<HubProcess> process;
  std::uint16_t port = 0;
  fs::path record;
};

// Starts the stand-in hub in `mode` and waits until it listens.
StandIn startStandIn(const TempDir& dir, const std::string& mode) {
  StandIn hub;
  hub.record = dir / "record";
  const fs::path portFile = dir / "port";
  HubLaunchConfig config;
  config.executable = PYTHON3;
  config.arguments = {STAND_IN_HUB, mode, portFile.string(), hub.record.string()};
  FileHandle null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::string error;
  hub.process = HubProcess::launch(config, null.fd(), &error);
  // EXPECT is used here because ASSERT needs a function that returns void.
  EXPECT_TRUE(hub.process) << error;
  // The script writes its port to this file, so the file's appearance is the sign that it can be
  // reached.
  EXPECT_TRUE(waitUntil([&] { return fs::exists(portFile); })) << "stand-in hub did not start";
  if (fs::exists(portFile)) hub.port = static_cast<std::uint16_t>(std::stoi(readFile(portFile)));
  return hub;
}

FileHandle openLog(const TempDir& dir) {
  return FileHandle(::open((dir / "hub.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}

// F_GETFD fails on a closed descriptor, so this asks the system itself and not the handle.
bool descriptorIsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

const std::string kSecret(64, 'a');
// The whole record after one request: method, path and the secret sent as a cookie.
const std::string kRequestWithSecret = "request POST /api/shutdown\ncookie ombrel_hub_session=" + kSecret + "\n";

}  // namespace

TEST(HubShutdown, Address) { EXPECT_EQ(shutdownAddress(8444), "http://127.0.0.1:8444/api/shutdown"); }

TEST(HubShutdown, HubsThatAnswerAndExitAreNotTerminated) {
  for (const char* mode : {"exit-at-once", "exit-after"}) {
    TempDir dir;
    StandIn hub = startStandIn(dir, mode);
    ASSERT_TRUE(hub.process && hub.port != 0);
    FileHandle log = openLog(dir);
    // Noted beforehand, because the handle no longer holds the number once it is closed.
    const int logFd = log.fd();

    const ShutdownOutcome outcome = shutdownHub(hub.process, hub.port, kSecret, log);
    EXPECT_TRUE(outcome.requestSent) << mode;
    EXPECT_FALSE(outcome.terminated) << mode;
    // An exact match, so a "TERM" line after the request would fail the test.
    EXPECT_EQ(readFile(hub.record), kRequestWithSecret) << mode;
    EXPECT_FALSE(log);
    EXPECT_FALSE(descriptorIsOpen(logFd));
  }
}

TEST(HubShutdown, HubsThatStayAreTerminated) {
  // Both modes keep running after the request, so shutdownHub has to ask them to terminate.
  for (const char* mode : {"linger", "never-answer"}) {
    TempDir dir;
    StandIn hub = startStandIn(dir, mode);
    ASSERT_TRUE(hub.process && hub.port != 0);
    FileHandle log = openLog(dir);

    const ShutdownOutcome outcome = shutdownHub(hub.process, hub.port, kSecret, log);
    EXPECT_TRUE(outcome.requestSent) << mode;
    EXPECT_TRUE(outcome.terminated) << mode;
    EXPECT_FALSE(log);
    // The termination request is sent without waiting; it arrives all the same.
    EXPECT_TRUE(waitUntil([&] { return readFile(hub.record) == kRequestWithSecret + "TERM\n"; }))
        << mode << ": " << readFile(hub.record);
    EXPECT_TRUE(waitUntil([&] { return !hub.process->isRunning(); }));
  }
}

TEST(HubShutdown, HubThatDiedBeforeQuitIsLeftAlone) {
  TempDir dir;
  StandIn hub = startStandIn(dir, "linger");
  ASSERT_TRUE(hub.process);
  ::kill(hub.process->pid(), SIGKILL);
  // The death must be visible before shutdownHub looks, or it could still treat the hub as
  // running.
  ASSERT_TRUE(waitUntil([&] { return !hub.process->isRunning(); }));
  FileHandle log = openLog(dir);

  const ShutdownOutcome outcome = shutdownHub(hub.process, hub.port, kSecret, log);
  EXPECT_FALSE(outcome.requestSent);
  EXPECT_FALSE(outcome.terminated);
  EXPECT_FALSE(log);
}

TEST(HubShutdown, NoHubOfOurOwnStillClosesTheLog) {
  TempDir dir;
  // Empty when this application started no hub: nothing is sent, yet the log is still closed.
  std::optional<HubProcess> none;
  FileHandle log = openLog(dir);
  ASSERT_TRUE(log);
  const ShutdownOutcome outcome = shutdownHub(none, 1, kSecret, log);
  EXPECT_FALSE(outcome.requestSent);
  EXPECT_FALSE(log);
}

TEST(HubShutdown, RequestToAClosedPortFailsAtOnce) {
  // Port 1 on the loopback refuses; the request reports no answer instead of
  // waiting out its time.
  EXPECT_FALSE(postShutdownRequest(1, std::chrono::milliseconds(700), kSecret));
}
