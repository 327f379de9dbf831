// Request dispatch of the audio server on arbitrary packets. One server runs
// in this process for the whole run (a small world, the virtual microphone's
// plug-in when it is built, test controls on), listening in a private
// folder that is also the working directory. Each input is one connection:
// Hello, then the input's packets, each preceded by its length (16 bits,
// little-endian; the rest of the input is the last packet), and every
// packet must get its reply or close the connection within 5 s.
//
// Requests that name files (add-device, record, inject) are passed on only
// when they hold no '/' or '\\': every file they make stays in the folder.
#include "plugins/PlugInHost.h"
#include "state/ServerState.h"
#include "transport/AudioServer.h"
#include "world/WorldFile.h"
#include "wire/WireMessage.h"
#include "wire/WireSocket.h"

#include <ftw.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace audioserver;
using audiowire::MessageType;

namespace {

const char* kWorld = R"({
  "devices": [
    {"name": "Mic", "uid": "mic", "input": [1], "signal": "pattern"},
    {"name": "Speakers", "uid": "spk", "output": [2], "availableRates": [44100, 48000], "sampleRate": 48000},
    {"name": "Both", "uid": "both", "input": [1, 2], "output": [2], "bufferFrames": 128,
     "failing": {"nsrt": "who?"}}
  ],
  "defaultInput": "mic", "defaultOutput": "spk"
})";

std::string gFolder, gSocket;

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
void removeFolder() { nftw(gFolder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

void startServer() {
  signal(SIGPIPE, SIG_IGN);
  char folder[] = "/tmp/fuzz-audio.XXXXXX";
  if (!mkdtemp(folder) || chdir(folder) != 0) {
    std::perror("fuzz_audio_requests: private folder");
    std::abort();
  }
  gFolder = folder;
  gSocket = gFolder + "/server.sock";
  std::atexit(removeFolder);
  // Lives until the process ends: connection threads may still be using it.
  auto* state = new ServerState;
  state->testControls = true;
  World world;
  std::string fault = parseWorldText(kWorld, "world", world);
  if (fault.empty()) fault = applyWorld(*state, world, "world");
#ifdef ORVANE_FUZZ_PLUGINS_DIR
  {
    std::lock_guard<std::mutex> g(state->mutex);
    if (loadPlugIns(*state, ORVANE_FUZZ_PLUGINS_DIR) != 1) fault = "the virtual microphone did not load";
  }
#endif
  int listenFd = fault.empty() ? audiowire::listenAt(gSocket, &fault) : -1;
  if (listenFd < 0) {
    std::fprintf(stderr, "fuzz_audio_requests: %s\n", fault.c_str());
    std::abort();
  }
  auto* server = new AudioServer(*state, listenFd);
  setPlugInChangePublisher([server](const ChangeList& changes) { server->publish(changes); });
  std::thread([server] { server->run(); }).detach();
}

bool namesFiles(const std::vector<uint8_t>& packet) {
  if (packet.size() < 4) return false;
  uint32_t type;
  std::memcpy(&type, packet.data(), 4);
  switch (static_cast<MessageType>(type)) {
    case MessageType::ControlAddDevice:
    case MessageType::ControlRecord:
    case MessageType::ControlInject:
    case MessageType::ControlExtension:
      for (uint8_t b : packet)
        if (b == '/' || b == '\\') return true;
      return false;
    default:
      return false;
  }
}

// Sends one packet and waits for its reply; false when the server closed
// the connection (as it does for a malformed packet).
bool exchange(int fd, const std::vector<uint8_t>& packet) {
  if (!audiowire::sendPacket(fd, packet, -1, 5000)) return false;
  std::vector<uint8_t> reply;
  int attached = -1;
  audiowire::RecvResult r = audiowire::recvPacket(fd, reply, &attached, 5000);
  if (attached >= 0) close(attached);
  if (r == audiowire::RecvResult::TimedOut) {
    std::fprintf(stderr, "fuzz_audio_requests: no reply within 5 s (server hangs)\n");
    std::abort();
  }
  return r == audiowire::RecvResult::Packet;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  startServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = audiowire::connectTo(gSocket, 5000);
  if (fd < 0) {
    std::perror("fuzz_audio_requests: connect");
    std::abort();
  }
  audiowire::MessageWriter hello(MessageType::Hello, 1);
  hello.putU32(audiowire::kProtocolVersion);
  bool open = exchange(fd, hello.bytes());
  size_t at = 0;
  while (open && at < size) {
    size_t n = size - at;
    if (n > 2) {
      const size_t declared = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
      at += 2;
      n = std::min(declared, size - at);
    }
    std::vector<uint8_t> packet(data + at, data + at + n);
    at += n;
    if (!namesFiles(packet)) open = exchange(fd, packet);
  }
  close(fd);
  return 0;
}
