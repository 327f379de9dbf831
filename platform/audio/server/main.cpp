// audio-server: the audio server stand-in. Serves the object tree, property
// calls, listeners and client audio streams to every process of its user over
// a Unix socket.
//
//   audio-server [--socket PATH] [--world FILE] [--plugins DIR] [--ready-fd FD]
//                [--pipewire] [--pipewire-remote NAME] [--test-controls]
//
// --pipewire (or --pipewire-remote NAME, for a given instance) connects to
// PipeWire instead of a world file: the devices are the graph's sinks and
// sources, the hosted plug-ins' devices are published as nodes of the graph,
// and process taps capture the graph's application streams. A PipeWire that
// cannot be reached ends the server with one line naming the cause (exit
// code 2).
//
// The socket path defaults to AUDIO_SERVER_SOCKET or a per-user path; the
// plug-in folder to the installation's (plugins/ beside the server) when
// the server is an installed one. A world
// file that cannot be used ends the server at once with a message naming the
// file and the fault (exit code 2). --ready-fd gets one line "ready\n" once
// the socket accepts connections. Started by a service manager with a
// listening socket (LISTEN_FDS), it serves that socket instead of making one,
// and leaves its file in place at the end. --test-controls allows the requests only
// tests use (record, inject, capture-config). SIGTERM and SIGINT end the
// server cleanly: recordings are completed and the socket file is removed.
#include "../wire/WireSocket.h"
#include "os/ProgramWatch.h"
#include "pipewire/MoveRestorer.h"
#include "pipewire/PipeWireCapture.h"
#include "pipewire/PipeWireConnection.h"
#include "pipewire/PipeWireGraph.h"
#include "plugins/DefaultPlugInFolder.h"
#include "plugins/PlugInHost.h"
#include "state/ServerState.h"
#include "transport/ActivationSocket.h"
#include "transport/AudioServer.h"
#include "world/SimulatedDevice.h"
#include "world/WorldFile.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

using namespace audioserver;

namespace {

// How long SIGTERM waits for the state before the server ends regardless.
constexpr int kShutdownGraceMs = 800;

void usage() {
  std::fprintf(stderr,
               "usage: audio-server [--socket PATH] [--world FILE] [--plugins DIR] [--ready-fd FD]"
               " [--pipewire] [--pipewire-remote NAME] [--test-controls]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // Started by the server itself to undo stream moves after it has gone.
  if (argc >= 2 && std::strcmp(argv[1], kMoveRestorerArgument) == 0) return runMoveRestorer(argc >= 3 ? argv[2] : "");
  std::string socketPath, worldPath, pluginsDir, pipewireRemote;
  bool pipewire = false;
  int readyFd = -1;
  bool testControls = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--socket") socketPath = value();
    else if (a == "--world") worldPath = value();
    else if (a == "--plugins") pluginsDir = value();
    else if (a == "--ready-fd") readyFd = std::atoi(value().c_str());
    else if (a == "--pipewire") pipewire = true;
    else if (a == "--pipewire-remote") {
      pipewire = true;
      pipewireRemote = value();
    }
    else if (a == "--test-controls") testControls = true;
    else usage();
  }
  if (pipewire && !worldPath.empty()) usage();
  if (socketPath.empty()) socketPath = audiowire::defaultSocketPath();
  if (pluginsDir.empty()) pluginsDir = defaultPlugInFolder();
  // PipeWire prefers PIPEWIRE_REMOTE to a remote the caller names.
  if (!pipewireRemote.empty()) unsetenv("PIPEWIRE_REMOTE");

  // Every client holds one or two connections: take all the descriptors the
  // system allows this process (the server polls, it never uses select).
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  // Signals are taken by one thread with sigwait; every other thread blocks them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A recording past a file size limit fails its write (EFBIG), and says so,
  // instead of ending the server.
  signal(SIGXFSZ, SIG_IGN);

  static ServerState state;
  state.testControls = testControls;
  if (!worldPath.empty()) {
    World world;
    std::string error = loadWorldFile(worldPath, world);
    if (error.empty()) error = applyWorld(state, world, worldPath);
    if (!error.empty()) {
      std::fprintf(stderr, "audio-server: world file %s\n", error.c_str());
      return 2;
    }
  }

  // Changes that the graph causes are published once the server exists.
  static std::atomic<AudioServer*> publisher{nullptr};
  static std::unique_ptr<PipeWireGraph> graph;
  if (pipewire) {
    PipeWireConnection connection;
    std::string error;
    const char* envRemote = std::getenv("PIPEWIRE_REMOTE");
    const std::string shown = !pipewireRemote.empty() ? pipewireRemote
                              : envRemote && *envRemote ? envRemote
                                                        : "pipewire-0";
    if (!connectPipeWire(pipewireRemote, 2000, connection, error)) {
      std::fprintf(stderr, "audio-server: cannot reach PipeWire at %s: %s\n", shown.c_str(), error.c_str());
      return 2;
    }
    graph = PipeWireGraph::start(state, connection.loop, connection.context, connection.core, pipewireRemote, shown,
                                 error);
    if (!graph) {
      std::fprintf(stderr, "audio-server: %s\n", error.c_str());
      std::_Exit(2);
    }
    startPipeWireCapture(state, connection.loop, connection.core, pipewireRemote, [](const ChangeList& changes) {
      if (AudioServer* s = publisher.load()) s->publish(changes);
    });
    graph->setCoreListener([](pw_core* core) { pipeWireCaptureCoreChanged(core); });
  }

  if (!pluginsDir.empty()) {
    std::lock_guard<std::mutex> g(state.mutex);
    loadPlugIns(state, pluginsDir);
  }
  if (graph) {
    graph->publishPlugInDevices();
    // A plug-in's rate change reaches its nodes in the graph.
    std::lock_guard<std::mutex> g(state.mutex);
    state.onDeviceFormatChanged = [](AudioObjectID device) { graph->followDeviceFormat(device); };
    // A recorder joining the virtual microphone hears it from its first cycle.
    state.onDeviceIO = [](AudioObjectID device, DeviceIO* io) { graph->plugInDeviceIO(device, io); };
    // Choosing the virtual microphone makes it the desktop's choice too.
    state.onDefaultChosen = [](AudioDevice& device, UInt32 selector) {
      graph->plugInDeviceChosenAsDefault(device.objectID(), selector);
    };
  }

  // A socket handed over by the service manager is its own: the server
  // neither makes it nor removes its file.
  std::string error;
  int listenFd = activationSocket(&error);
  const bool activated = listenFd >= 0;
  if (!activated && error.empty()) {
    if (std::string fault = audiowire::prepareSocketFolder(socketPath); !fault.empty()) {
      std::fprintf(stderr, "audio-server: %s\n", fault.c_str());
      return 2;
    }
    listenFd = audiowire::listenAt(socketPath, &error);
  }
  if (listenFd < 0) {
    std::fprintf(stderr, "audio-server: %s\n", error.c_str());
    return 2;
  }

  // An upgrade's new program takes over this process (with the service
  // manager's socket, when it handed one over); a removal ends it through
  // SIGTERM below, so nothing stays published.
  watchOwnProgram(argv, {[pipewire] {
                           if (pipewire) stopPipeWireCapture(kShutdownGraceMs / 2);
                         },
                         activated ? listenFd : -1});

  std::thread([stopSignals, socketPath, pipewire, activated] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    if (!activated) unlink(socketPath.c_str());
    // The server ends within a second whatever a request is doing: recordings
    // are completed when the state lock comes free in time, else left as they are.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(kShutdownGraceMs));
      std::fprintf(stderr, "audio-server: ending without completing recordings (a request held the state)\n");
      std::_Exit(0);
    }).detach();
    // Streams moved off the speakers go back before the server goes (what
    // does not make it in time, the restorer process puts back).
    if (pipewire) stopPipeWireCapture(kShutdownGraceMs / 2);
    std::lock_guard<std::mutex> g(state.mutex);
    state.shutdown();
    std::_Exit(0);
  }).detach();

  if (readyFd >= 0) {
    (void)!write(readyFd, "ready\n", 6);
    close(readyFd);
  }
  static AudioServer server(state, listenFd);
  publisher = &server;
  setPlugInChangePublisher([](const ChangeList& changes) { server.publish(changes); });
  if (graph) graph->setPublisher([](const ChangeList& changes) { server.publish(changes); });
  server.run();
}
