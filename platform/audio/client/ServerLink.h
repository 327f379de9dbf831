#pragma once
// The client process's link to the audio server: one request connection,
// opened on first use, and an event connection opened when the first listener
// is registered.
//
// Requests are synchronous and serialised by one mutex; each waits at most
// kReplyTimeoutMs for its reply. A link that fails is closed and the next
// request tries to connect again, so a process outlives a server restart.
#include "../wire/WireMessage.h"

#include <functional>
#include <vector>

namespace audioclient {

constexpr int kConnectTimeoutMs = 1000;
constexpr int kReplyTimeoutMs = 5000;

struct Reply {
  std::vector<uint8_t> bytes;
  int fd = -1;  // a descriptor that came with the reply, owned by the caller
};

// Sends the request and waits for its reply; false when the server cannot be
// reached or does not answer in time.
bool serverRequest(audiowire::MessageWriter& request, Reply& reply);
// A request id for a new request.
uint32_t nextRequestID();
// Called with every PropertiesChanged packet, on the event thread.
using EventHandler = std::function<void(const uint8_t* packet, size_t size)>;
// Opens the event channel (once) and routes its packets to handler.
bool ensureEventChannel(EventHandler handler);
// True while the request connection is open and the server has not hung up.
bool serverLinkAlive();

}  // namespace audioclient
