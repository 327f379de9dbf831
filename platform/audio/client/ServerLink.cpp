#include "ServerLink.h"

#include "../wire/WireSocket.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace audioclient {

using audiowire::MessageReader;
using audiowire::MessageType;
using audiowire::MessageWriter;

namespace {

std::mutex gLinkMutex;  // guards gRequestFd, gConnectionID and the request round trip
int gRequestFd = -1;
uint32_t gConnectionID = 0;
std::atomic<uint32_t> gNextRequestID{1};
std::mutex gEventMutex;  // guards gEventFd and gEventHandler
int gEventFd = -1;
EventHandler gEventHandler;

void dropLink() {
  if (gRequestFd >= 0) close(gRequestFd);
  gRequestFd = -1;
}

bool roundTrip(int fd, const std::vector<uint8_t>& bytes, uint32_t id, Reply& reply) {
  if (!audiowire::sendPacket(fd, bytes, -1, kReplyTimeoutMs)) return false;
  for (;;) {
    int got = -1;
    if (audiowire::recvPacket(fd, reply.bytes, &got, kReplyTimeoutMs) != audiowire::RecvResult::Packet) {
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
  if (gRequestFd >= 0) return true;
  int fd = audiowire::connectTo(audiowire::defaultSocketPath(), kConnectTimeoutMs);
  if (fd < 0) return false;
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
  gConnectionID = connectionID;
  return true;
}

}  // namespace

uint32_t nextRequestID() { return gNextRequestID.fetch_add(1); }

bool serverRequest(MessageWriter& request, Reply& reply) {
  std::lock_guard<std::mutex> g(gLinkMutex);
  if (!connectLocked()) return false;
  MessageReader header(request.bytes().data(), request.bytes().size());
  if (!roundTrip(gRequestFd, request.bytes(), header.requestId(), reply)) {
    dropLink();
    return false;
  }
  return true;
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
  if (gEventFd >= 0) return true;
  uint32_t connectionID;
  {
    std::lock_guard<std::mutex> g(gLinkMutex);
    if (!connectLocked()) return false;
    connectionID = gConnectionID;
  }
  int fd = audiowire::connectTo(audiowire::defaultSocketPath(), kConnectTimeoutMs);
  if (fd < 0) return false;
  MessageWriter hello(MessageType::EventHello, 0);
  hello.putU32(connectionID);
  if (!audiowire::sendPacket(fd, hello.bytes(), -1, kReplyTimeoutMs)) {
    close(fd);
    return false;
  }
  gEventFd = fd;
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
    std::lock_guard<std::mutex> g(gEventMutex);
    if (gEventFd == fd) gEventFd = -1;
    close(fd);
  }).detach();
  return true;
}

}  // namespace audioclient
