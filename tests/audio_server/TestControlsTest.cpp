// Test controls of audio-server (recording, injected audio, forced capture
// failures and formats) exist only when it is started with --test-controls;
// without it any same-user process could make the server write files or lie
// to the capture path.
#include "PrivateServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

const char* kWorld = R"({"devices": [
  {"name": "Mic", "uid": "mic", "input": [1]},
  {"name": "Speakers", "uid": "spk", "output": [2]}
]})";

std::string ctl(const PrivateServer& server, const std::string& args) {
  return std::string(AUDIO_CTL_BIN) + " --socket " + server.socketPath() + " " + args;
}

void writeSilentWav(const std::string& path) {
  // 44-byte header of a mono 16-bit 48 kHz file with four frames of silence.
  const unsigned char header[44] = {'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                    16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0xBB, 0, 0, 0, 0x77, 1, 0,
                                    2, 0, 16, 0, 'd', 'a', 't', 'a', 8, 0, 0, 0};
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(header), sizeof header);
  f.write("\0\0\0\0\0\0\0\0", 8);
}

TEST(TestControls, RefusedWithoutTheOptionAndServedWithIt) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "with --test-controls" : "without");
    PrivateServer server;
    ASSERT_TRUE(server.start(kWorld, enabled ? std::vector<std::string>{"--test-controls"} : std::vector<std::string>{}));
    const std::string wav = server.dir() + "/in.wav";
    writeSilentWav(wav);
    const std::string recording = server.dir() + "/out.wav";
    const std::string commands[] = {
        "record spk " + recording,
        "stop-recording spk",
        "inject mic " + wav,
        "capture-config fail=tap:-50",
        "capture-config fail=",
        "add-device '{\"name\": \"R\", \"uid\": \"r\", \"output\": [2], \"record\": \"" + server.dir() + "/r.wav\"}'",
    };
    for (const auto& c : commands) {
      std::string out;
      const int code = runCommand(ctl(server, c), &out);
      if (enabled) {
        EXPECT_EQ(code, 0) << c << ": " << out;
      } else {
        EXPECT_EQ(code, 1) << c << ": " << out;
        EXPECT_NE(out.find("--test-controls"), std::string::npos) << c << ": " << out;
      }
    }
    // Nothing was written where a refused request pointed.
    if (!enabled) {
      EXPECT_FALSE(std::ifstream(recording).good());
    }
    // What every client may do stays open either way.
    std::string out;
    EXPECT_EQ(runCommand(ctl(server, "add-device '{\"name\": \"Plain\", \"uid\": \"plain\", \"input\": [1]}'"), &out), 0)
        << out;
    EXPECT_EQ(runCommand(ctl(server, "taps"), &out), 0) << out;
  }
}

}  // namespace
