#include "MediaPause.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class MediaPauseTest : public ::testing::Test {
 protected:
  // This style starts the test binary afresh for the child instead of continuing from a bare fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MediaPauseTest, TrueAnswerPrintsOkAfterThePause) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Clock::time_point start = Clock::now();
  runPauseMediaWithLibrary(MEDIA_REMOTE_TRUE);
  std::chrono::milliseconds took = since(start);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "OK\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_GE(took.count(), 85);
}

TEST_F(MediaPauseTest, FalseAnswerExitsThreeAfterThePause) {
  Clock::time_point start = Clock::now();
  EXPECT_EXIT(runPauseMediaWithLibrary(MEDIA_REMOTE_FALSE), ::testing::ExitedWithCode(3),
              "^MEDIAREMOTE_PAUSE_FAILED\n$");
  // The parent waits for the child, so the child's pause is inside this span.
  EXPECT_GE(since(start).count(), 85);
}

TEST_F(MediaPauseTest, MissingLibraryOrFunctionExitsTwo) {
  // The first library loads but lacks the function; the other two paths must fail to provide it as
  // well, with the same code and message.
  for (const char* path : {MEDIA_REMOTE_WITHOUT_FUNCTION, "/nonexistent/MediaRemote", kMediaRemoteLibraryPath}) {
    SCOPED_TRACE(path);
    EXPECT_EXIT(runPauseMediaWithLibrary(path), ::testing::ExitedWithCode(2), "^MEDIAREMOTE_UNAVAILABLE\n$");
  }
}

}  // namespace
