#include "ServerLink.h"

#include "../wire/SpinWait.h"
#include "../wire/WireSocket.h"

#include <CoreAudio/AudioHardware.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace audioclient {

using audiowire::MessageReader;
using audiowire::MessageType;
using audiowire::MessageWriter;

namespace {

// How long a request spins for its reply before it sleeps (see SpinWait.h):
// enough for a sleeping server thread to wake and answer on an idle core.
constexpr int kReplySpinMicroseconds = 50;

std::mutex gLinkMutex;  // guards gRequestFd, gConnectionID and the request round trip
int gRequestFd = -1;
std::string gRequestPath;  // the socket gRequestFd is connected to (or was, last)
std::string gSaidAbsent;   // the socket last said to have no server
uint32_t gConnectionID = 0;
uint64_t gLinkGeneration = 0;  // counts successful connects
std::atomic<uint32_t> gNextRequestID{1};
std::mutex gEventMutex;  // guards gEventFd and gEventHandler
int gEventFd = -1;
uint64_t gEventGeneration = 0;  // the request link gEventFd belongs to
EventHandler gEventHandler;

void dropLink() {
  if (gRequestFd >= 0) close(gRequestFd);
  gRequestFd = -1;
}

// The request round trip's spin for its reply (under gLinkMutex).
audiowire::SpinWait gReplySpin(kReplySpinMicroseconds);

bool roundTrip(int fd, const std::vector<uint8_t>& bytes, uint32_t id, Reply& reply) {
  if (!audiowire::sendPacket(fd, bytes, -1, kReplyTimeoutMs)) return false;
  for (;;) {
    int got = -1;
    // The socket's SO_RCVTIMEO bounds the wait (set in connectLocked), which
    // spares a poll call per request. While a core is spare the wait spins
    // first for as long as a server thread takes to wake and answer.
    if (audiowire::recvPacketSpinning(fd, reply.bytes, &got, gReplySpin) != audiowire::RecvResult::Packet) {
      if (got >= 0) close(got);
      return false;
    }
    MessageReader r(reply.bytes.data(), reply.bytes.size());
    if (r.ok() && r.type() == MessageType::Reply && r.requestId() == id) {
      reply.fd = got;
      return true;
    }
    if (got >= 0) close(got);  // a stale reply from a request that timed out
  }
}

bool connectLocked() {
  std::string path = audiowire::defaultSocketPath();
  if (gRequestFd >= 0 && path == gRequestPath) return true;
  dropLink();
  std::string fault;
  int fd = audiowire::connectToServer(path, kConnectTimeoutMs, &fault);
  if (fd < 0) {
    // A process that never reached a server at this socket gets
    // kAudioHardwareNotRunningError and the fallback values (an empty list,
    // no default) from every call: one line says why, once per socket, so a
    // user (or the hub reading it) can tell a missing service from a machine
    // without devices. A server that goes away later is its clients' to
    // report (it restarted, or they end).
    if (path != gRequestPath && path != gSaidAbsent) {
      std::fprintf(stderr, "audio service not running: no audio server at %s (%s)\n", path.c_str(), fault.c_str());
      gSaidAbsent = path;
    }
    return false;
  }
  timeval limit{kReplyTimeoutMs / 1000, (kReplyTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  uint32_t id = nextRequestID();
  MessageWriter hello(MessageType::Hello, id);
  hello.putU32(audiowire::kProtocolVersion);
  Reply reply;
  if (!roundTrip(fd, hello.bytes(), id, reply)) {
    close(fd);
    return false;
  }
  MessageReader r(reply.bytes.data(), reply.bytes.size());
  int32_t status = r.getI32();
  uint32_t connectionID = r.getU32();
  if (!r.ok() || status != 0) {
    close(fd);
    return false;
  }
  gRequestFd = fd;
  gRequestPath = path;
  gConnectionID = connectionID;
  ++gLinkGeneration;
  return true;
}

}  // namespace

uint32_t nextRequestID() { return gNextRequestID.fetch_add(1); }

bool serverRequest(MessageWriter& request, Reply& reply) {
  std::lock_guard<std::mutex> g(gLinkMutex);
  MessageReader header(request.bytes().data(), request.bytes().size());
  // A link that was already open may lead to a server that has since gone
  // (and perhaps been replaced): one fresh attempt follows a failure on it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = gRequestFd >= 0;
    if (!connectLocked()) return false;
    if (roundTrip(gRequestFd, request.bytes(), header.requestId(), reply)) return true;
    dropLink();
    if (!reused) break;
  }
  return false;
}

bool serverLinkAlive() {
  std::lock_guard<std::mutex> g(gLinkMutex);
  if (gRequestFd < 0) return false;
  pollfd p{gRequestFd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 0;
}

bool ensureEventChannel(EventHandler handler) {
  std::lock_guard<std::mutex> ge(gEventMutex);
  gEventHandler = std::move(handler);
  uint32_t connectionID;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> g(gLinkMutex);
    if (!connectLocked()) return false;
    connectionID = gConnectionID;
    generation = gLinkGeneration;
  }
  if (gEventFd >= 0 && gEventGeneration == generation) return true;
  if (gEventFd >= 0) shutdown(gEventFd, SHUT_RDWR);  // its thread closes it
  std::string fault;
  int fd = audiowire::connectToServer(audiowire::defaultSocketPath(), kConnectTimeoutMs, &fault);
  if (fd < 0) return false;
  const uint32_t helloID = nextRequestID();
  MessageWriter hello(MessageType::EventHello, helloID);
  hello.putU32(connectionID);
  // The server takes the channel on a thread of its own, which a loaded
  // machine may start late: until its reply is here, a change to what the
  // caller is about to subscribe to could be published with no channel to
  // carry it, and that listener would never hear it.
  std::vector<uint8_t> answer;
  bool attached = audiowire::sendPacket(fd, hello.bytes(), -1, kReplyTimeoutMs) &&
                  audiowire::recvPacket(fd, answer, nullptr, kReplyTimeoutMs) == audiowire::RecvResult::Packet;
  if (attached) {
    MessageReader r(answer.data(), answer.size());
    attached = r.ok() && r.type() == MessageType::Reply && r.requestId() == helloID && r.getI32() == 0 && r.ok();
  }
  if (!attached) {
    close(fd);
    return false;
  }
  gEventFd = fd;
  gEventGeneration = generation;
  std::thread([fd] {
    std::vector<uint8_t> packet;
    while (audiowire::recvPacket(fd, packet, nullptr, -1) == audiowire::RecvResult::Packet) {
      EventHandler h;
      {
        std::lock_guard<std::mutex> g(gEventMutex);
        h = gEventHandler;
      }
      if (h) h(packet.data(), packet.size());
    }
    EventHandler serverGone;
    {
      std::lock_guard<std::mutex> g(gEventMutex);
      if (gEventFd == fd) {  // not replaced by a newer channel: the server hung up
        gEventFd = -1;
        serverGone = gEventHandler;
      }
      close(fd);
    }
    // Its objects, and the state this process had with them, are gone.
    // Listeners of the service-restarted property hear it, as they would
    // from the platform after a reset of its audio service.
    if (serverGone) {
      MessageWriter lost(MessageType::PropertiesChanged, 0);
      lost.putU32(kAudioObjectSystemObject);
      lost.putU32(1);
      lost.putAddress({kAudioHardwarePropertyServiceRestarted, kAudioObjectPropertyScopeGlobal,
                       kAudioObjectPropertyElementMain});
      serverGone(lost.bytes().data(), lost.bytes().size());
    }
  }).detach();
  return true;
}

}  // namespace audioclient
