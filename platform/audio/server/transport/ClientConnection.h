#pragma once
// One connected client: its socket, its process object, its listener
// subscriptions and its open streams. Once it has sent its first packet,
// each connection is served by a thread of its own (AudioServer keeps the
// silent ones), so a client that stalls, sends garbage or vanishes affects
// nobody else; a malformed packet closes that connection only.
//
// A client process keeps one request connection (Hello) and, once it
// registers a listener, one event connection (EventHello naming the request
// connection's id, accepted only from the same PID) on which the server
// pushes PropertiesChanged packets.
#include "../../wire/WireMessage.h"
#include "io/ClientStream.h"
#include "state/ServerState.h"

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace audioserver {

class AudioServer;

class ClientConnection {
 public:
  ClientConnection(AudioServer& server, ServerState& state, int fd, uint32_t id, pid_t pid);
  ~ClientConnection();
  uint32_t id() const { return id_; }
  pid_t pid() const { return pid_; }

  // Runs on the connection's own thread until the peer goes away.
  void serve();
  // Sends the changes that this client subscribed to over its event channel.
  // Never called with ServerState::mutex held.
  void notify(const ChangeList& changes);
  // Makes fd (an EventHello connection from the same process) the event
  // channel, once the hello's reply (requestID) is on it: the client waits for
  // that reply before it subscribes, so no change after its subscription is
  // published while the channel is still on its way here.
  void attachEventChannel(int fd, uint32_t requestID);

 private:
  bool handle(audiowire::MessageReader& in, std::vector<uint8_t>& reply, int& replyFd, ChangeList& changes);
  void handlePropertyRequest(audiowire::MessageReader& in, audiowire::MessageWriter& out, ChangeList& changes);
  void handleStreamOpen(audiowire::MessageReader& in, audiowire::MessageWriter& out, int& replyFd);
  void closeStream(uint32_t streamID);
  void cleanup();

  AudioServer& server_;
  ServerState& state_;
  int fd_;
  uint32_t id_;
  pid_t pid_;
  std::shared_ptr<ProcessObject> process_;
  // Guarded by subscriptionsMutex_ (taken alone, or inside ServerState::mutex).
  std::mutex subscriptionsMutex_;
  std::vector<std::pair<AudioObjectID, audiowire::Address>> subscriptions_;
  // Guarded by ServerState::mutex.
  std::map<uint32_t, std::unique_ptr<ClientStream>> streams_;
  uint32_t nextStreamID_ = 1;
  // Guards eventFd_ and sends on it.
  std::mutex eventMutex_;
  int eventFd_ = -1;
};

// Whether a subscription address covers a changed address (wildcards).
bool addressMatches(const audiowire::Address& subscribed, const audiowire::Address& changed);

}  // namespace audioserver
