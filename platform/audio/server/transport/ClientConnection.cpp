/*
 * Serves one client socket from its first packet to its end. serve() reads a packet, handle()
 * picks the handler that fills the reply, and the reply goes out before the resulting changes are
 * published. Handlers change shared state under ServerState::mutex and collect their changes in a
 * ChangeList, because publishing must wait until that mutex is released. A connection whose first
 * packet is EventHello serves no requests: it hands its socket to the request connection it names,
 * and notify() pushes matching changes there. However the loop ends, cleanup() closes the streams
 * and then withdraws the process object.
 */
#include "ClientConnection.h"

#include "../../wire/SpinWait.h"
#include "../../wire/WireSocket.h"
#include "AudioServer.h"
#include "ControlRequests.h"
#include "io/DeviceIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <new>

namespace audioserver {

using audiowire::MessageReader;
using audiowire::MessageType;
using audiowire::MessageWriter;
using audiowire::RecvResult;

// How long a connection's thread spins for the next request before it
// sleeps (see SpinWait.h): a client in a burst sends its next request well
// within it.
constexpr int kNextRequestSpinMicroseconds = 50;

// Wildcards count only on the subscription's side: a subscription with a wildcard scope covers a
// change in one scope, but a change reported with a wildcard does not match a subscription to one
// particular scope.
bool addressMatches(const audiowire::Address& s, const audiowire::Address& c) {
  return (s.selector == c.selector || s.selector == kAudioObjectPropertySelectorWildcard) &&
         (s.scope == c.scope || s.scope == kAudioObjectPropertyScopeWildcard) &&
         (s.element == c.element || s.element == kAudioObjectPropertyElementWildcard);
}

// The name comes from procfs; if the process has already gone, the read fails and the result is an
// empty string.
static std::string commandOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Array-valued properties may be read into less room than they need (the
// reader gets the leading whole elements); anything else needs its full size.
static UInt32 elementSizeOf(UInt32 selector) {
  switch (selector) {
    case kAudioHardwarePropertyDevices:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioObjectPropertyControlList:
    case kAudioDevicePropertyStreams:
    case kAudioDevicePropertyRelatedDevices:
    case kAudioHardwarePropertyProcessObjectList:
    case kAudioHardwarePropertyPlugInList:
    case kAudioHardwarePropertyTapList:
    case kAudioAggregateDevicePropertyActiveSubDeviceList:
    case kAudioAggregateDevicePropertySubTapList:
      // These lists hold object IDs, which are 32 bits each.
      return 4;
    case kAudioDevicePropertyAvailableNominalSampleRates: return sizeof(AudioValueRange);
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats: return sizeof(AudioStreamRangedDescription);
    // Zero means the value cannot be cut short, so GetProperty refuses a buffer that is too small.
    default: return 0;
  }
}

// Takes ownership of fd, which the destructor closes unless serve() has passed it on as an event
// channel.
ClientConnection::ClientConnection(AudioServer& server, ServerState& state, int fd, uint32_t id, pid_t pid)
    : server_(server), state_(state), fd_(fd), id_(id), pid_(pid) {}

ClientConnection::~ClientConnection() {
  if (fd_ >= 0) close(fd_);
  if (eventFd_ >= 0) close(eventFd_);
}

void ClientConnection::attachEventChannel(int fd, uint32_t requestID) {
  MessageWriter ready(MessageType::Reply, requestID);
  ready.putI32(0);
  // Held from before the reply until eventFd_ is set. A client that subscribes as soon as it reads
  // the reply may cause a change at once; notify() then waits here and finds the new channel.
  std::lock_guard<std::mutex> g(eventMutex_);
  // A fresh socket has room for the one reply; a peer that went meanwhile
  // gets no channel.
  if (!audiowire::sendPacket(fd, ready.bytes(), -1, 0)) {
    close(fd);
    return;
  }
  // A later EventHello replaces the earlier channel, whose descriptor is closed here.
  if (eventFd_ >= 0) close(eventFd_);
  eventFd_ = fd;
}

void ClientConnection::notify(const ChangeList& changes) {
  // Matching runs under subscriptionsMutex_ and sending under eventMutex_, one after the other, so
  // a send never holds up a change to the subscriptions.
  std::vector<std::pair<AudioObjectID, std::vector<audiowire::Address>>> matched;
  {
    std::lock_guard<std::mutex> g(subscriptionsMutex_);
    for (const auto& c : changes) {
      // A flag rather than a push inside the loop: a change covered by several subscriptions is
      // still sent once.
      bool wanted = false;
      for (const auto& [object, address] : subscriptions_)
        if (object == c.object && addressMatches(address, c.address)) wanted = true;
      if (!wanted) continue;
      // Only neighbouring changes of one object share a packet, which keeps the published order.
      // Changes on objects 5, 5, 7 make two packets; 5, 7, 5 make three.
      if (matched.empty() || matched.back().first != c.object) matched.push_back({c.object, {}});
      matched.back().second.push_back(c.address);
    }
  }
  if (matched.empty()) return;
  std::lock_guard<std::mutex> g(eventMutex_);
  if (eventFd_ < 0) return;
  for (const auto& [object, addresses] : matched) {
    MessageWriter w(MessageType::PropertiesChanged, 0);
    w.putU32(object);
    w.putU32(static_cast<uint32_t>(addresses.size()));
    for (const auto& a : addresses) w.putAddress(a);
    // A client that does not read its events loses its event channel, not its
    // service; nobody waits for it (publishing runs on other clients' threads).
    if (!audiowire::sendPacket(eventFd_, w.bytes(), -1, 0)) {
      close(eventFd_);
      eventFd_ = -1;
      return;
    }
  }
}

void ClientConnection::serve() {
  std::vector<uint8_t> packet;
  audiowire::SpinWait spin(kNextRequestSpinMicroseconds);
  bool greeted = false;
  for (;;) {
    // While a core is spare the wait spins first: within a burst of
    // requests the next one comes microseconds after the reply.
    RecvResult r = audiowire::recvPacketSpinning(fd_, packet, nullptr, spin);
    if (r != RecvResult::Packet) break;
    MessageReader in(packet.data(), packet.size());
    if (!in.ok()) break;
    if (!greeted) {
      // The first packet says what this connection is.
      if (in.type() == MessageType::EventHello) {
        uint32_t owner = in.getU32();
        // The lookup includes this connection's own PID, so naming another process's connection
        // finds nothing and the socket closes without a reply.
        auto target = in.ok() ? server_.findConnection(owner, pid_) : nullptr;
        if (target) {
          target->attachEventChannel(fd_, in.requestId());
          // The target now owns the descriptor, and has closed it already if its reply failed.
          // Keeping the number here would make the destructor close it a second time.
          fd_ = -1;
        }
        // This thread ends in either case, as an event channel carries no requests. The cleanup
        // below finds no process and no streams.
        break;
      }
      uint32_t version = in.getU32();
      if (in.type() != MessageType::Hello || !in.ok()) break;
      MessageWriter out(MessageType::Reply, in.requestId());
      // A version mismatch is answered with a status before closing, whereas a malformed or
      // unexpected first packet just ends the connection.
      if (version != audiowire::kProtocolVersion) {
        out.putI32(kAudioHardwareIllegalOperationError);
        audiowire::sendPacket(fd_, out.bytes());
        break;
      }
      ChangeList changes;
      {
        // The lock covers only the registration; the reply and publish() come after its release.
        std::lock_guard<std::mutex> g(state_.mutex);
        process_ = state_.addProcess(pid_, commandOf(pid_), changes);
      }
      out.putI32(0);
      out.putU32(id_);
      greeted = true;
      if (!audiowire::sendPacket(fd_, out.bytes())) break;
      server_.publish(changes);
      continue;
    }
    std::vector<uint8_t> reply;
    int replyFd = -1;
    ChangeList changes;
    setCurrentClientPID(pid_);
    bool keep = true;
    // The one exception the server meets is the library's: a request that
    // cannot get its memory fails alone instead of ending the server.
    try {
      keep = handle(in, reply, replyFd, changes);
    } catch (const std::bad_alloc&) {
      // handle() threw before assigning keep, which is therefore still true: the client gets an
      // error status and the connection goes on.
      MessageWriter refused(MessageType::Reply, in.requestId());
      refused.putI32(kAudioHardwareUnspecifiedError);
      reply = refused.bytes();
    }
    // Placed after the catch so that the PID is also cleared when the request threw.
    setCurrentClientPID(0);
    // The reply owns its descriptor: sending passes a reference on.
    bool sent = keep && audiowire::sendPacket(fd_, reply, replyFd);
    if (replyFd >= 0) close(replyFd);
    if (!keep) break;
    // Published even if the reply could not be sent, since the state has already changed and other
    // clients must hear of it.
    server_.publish(changes);
    if (!sent) break;
  }
  cleanup();
  server_.removeConnection(this);
}

void ClientConnection::cleanup() {
  ChangeList changes;
  {
    std::lock_guard<std::mutex> g(state_.mutex);
    // The IDs are copied first because closeStream() erases from streams_, which would invalidate
    // the iterator of a loop over the map. Streams go before the process because closing an output
    // stream still lowers that process's running count.
    std::vector<uint32_t> ids;
    for (const auto& [id, s] : streams_) ids.push_back(id);
    for (uint32_t id : ids) closeStream(id);
    {
      std::lock_guard<std::mutex> guard(subscriptionsMutex_);
      subscriptions_.clear();
    }
    // There is no process when the connection ended before a valid Hello.
    if (process_) state_.removeProcess(process_->objectID(), changes);
    process_.reset();
  }
  server_.publish(changes);
}

// Returns false when the packet is malformed; the connection is then closed.
bool ClientConnection::handle(MessageReader& in, std::vector<uint8_t>& reply, int& replyFd, ChangeList& changes) {
  MessageWriter out(MessageType::Reply, in.requestId());
  switch (in.type()) {
    case MessageType::HasProperty:
    case MessageType::IsSettable:
    case MessageType::GetPropertySize:
    case MessageType::GetProperty:
    case MessageType::SetProperty:
    case MessageType::AddListener:
    case MessageType::RemoveListener:
      handlePropertyRequest(in, out, changes);
      break;
    case MessageType::StreamOpen:
      handleStreamOpen(in, out, replyFd);
      break;
    case MessageType::StreamClose: {
      uint32_t streamID = in.getU32();
      // Checked before the lookup, so a truncated packet cannot close a stream by a misread ID.
      if (!in.ok()) return false;
      std::lock_guard<std::mutex> g(state_.mutex);
      bool known = streams_.count(streamID) != 0;
      if (known) closeStream(streamID);
      out.putI32(known ? 0 : kAudioHardwareBadStreamError);
      break;
    }
    case MessageType::ControlListObjects:
    case MessageType::ControlListProcesses:
    case MessageType::ControlAddDevice:
    case MessageType::ControlRemoveDevice:
    case MessageType::ControlRecord:
    case MessageType::ControlInject:
    case MessageType::ControlExtension:
      if (!handleControlRequest(state_, in, out, changes, replyFd)) return false;
      break;
    default:
      return false;
  }
  // Handlers that run out of fields return without writing a status and rely on this check to
  // close the connection. Leftover bytes count as malformed too.
  if (!in.ok() || !in.atEnd()) return false;
  reply = out.bytes();
  return true;
}

void ClientConnection::handlePropertyRequest(MessageReader& in, MessageWriter& out, ChangeList& changes) {
  // Fields are read in wire order, before the lock: object, address, then the qualifier for the
  // three value requests, then the room or the new value. An unknown object is answered with a
  // status alone, without the payload that the request would otherwise have.
  const MessageType type = in.type();
  AudioObjectID objectID = in.getU32();
  audiowire::Address address = in.getAddress();
  PropertyValue qualifier, value;
  UInt32 room = 0;
  if (type == MessageType::GetPropertySize || type == MessageType::GetProperty || type == MessageType::SetProperty)
    qualifier = in.getValue();
  if (type == MessageType::GetProperty) room = in.getU32();
  if (type == MessageType::SetProperty) value = in.getValue();
  if (!in.ok()) return;

  std::lock_guard<std::mutex> g(state_.mutex);
  auto object = state_.findObject(objectID);
  if (!object) {
    out.putI32(kAudioHardwareBadObjectError);
    return;
  }
  switch (type) {
    case MessageType::HasProperty:
      out.putI32(0);
      out.putU8(object->has(address) ? 1 : 0);
      break;
    case MessageType::IsSettable: {
      bool settable = false;
      out.putI32(object->settable(address, settable));
      out.putU8(settable ? 1 : 0);
      break;
    }
    case MessageType::GetPropertySize: {
      UInt32 size = 0;
      OSStatus s = object->size(address, qualifier, size);
      out.putI32(s);
      out.putU32(size);
      break;
    }
    case MessageType::GetProperty: {
      OSStatus s = object->get(address, qualifier, value);
      if (s == 0 && room < value.clientSize()) {
        // Rounds down to whole elements: three 4-byte IDs read into 10 bytes give 10 / 4 * 4 = 8,
        // so two IDs. Less than one element gives an empty value with success.
        UInt32 element = elementSizeOf(address.selector);
        if (element && value.kind == audiowire::ValueKind::Bytes) value.data.resize(room / element * element);
        else s = kAudioHardwareBadPropertySizeError;
      }
      out.putI32(s);
      out.putValue(s == 0 ? value : PropertyValue{});
      break;
    }
    case MessageType::SetProperty: {
      // A running device stops around a change of its format.
      DeviceIO* io = address.selector == kAudioDevicePropertyNominalSampleRate ? state_.deviceIO(objectID) : nullptr;
      if (io) io->stop();
      out.putI32(object->set(address, qualifier, value, changes));
      // Called whatever set() returned, so a refused rate does not leave the device stopped.
      if (io) io->resume();
      break;
    }
    case MessageType::AddListener: {
      std::lock_guard<std::mutex> guard(subscriptionsMutex_);
      // Duplicates are kept: a listener added twice needs two removals, as RemoveListener erases
      // one entry at a time.
      subscriptions_.push_back({objectID, address});
      out.putI32(0);
      break;
    }
    case MessageType::RemoveListener: {
      std::lock_guard<std::mutex> guard(subscriptionsMutex_);
      auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(), [&](const auto& s) {
        // Compared field by field, not with addressMatches(): a wildcard subscription is removed
        // only by the same wildcard address.
        return s.first == objectID && s.second.selector == address.selector && s.second.scope == address.scope &&
               s.second.element == address.element;
      });
      bool found = it != subscriptions_.end();
      if (found) subscriptions_.erase(it);
      out.putI32(found ? 0 : kAudioHardwareIllegalOperationError);
      break;
    }
    default:
      break;
  }
}

void ClientConnection::handleStreamOpen(MessageReader& in, MessageWriter& out, int& replyFd) {
  AudioObjectID deviceID = in.getU32();
  bool isInput = in.getU32() != 0;
  if (!in.ok()) return;
  std::lock_guard<std::mutex> g(state_.mutex);
  // Resolved here so that the stream and the reply both carry the real device ID instead of the
  // unknown one.
  if (deviceID == kAudioObjectUnknown) deviceID = isInput ? state_.defaultInput : state_.defaultOutput;
  auto device = state_.findDevice(deviceID);
  if (!device || device->channelCount(isInput) == 0) {
    out.putI32(kAudioHardwareBadDeviceError);
    return;
  }
  OSStatus status = 0;
  DeviceIO* io = state_.startDeviceIO(*device, status);
  if (!io) {
    out.putI32(status ? status : kAudioHardwareUnspecifiedError);
    return;
  }
  const DeviceIOFormat& f = io->format();
  auto stream = std::make_unique<ClientStream>();
  stream->streamID = nextStreamID_++;
  stream->deviceID = deviceID;
  stream->isInput = isInput;
  stream->process = process_;
  UInt32 channels = isInput ? f.inputChannels : f.outputChannels;
  if (!stream->ring.create(channels, f.bufferFrames * DeviceIO::kRingCycles, f.sampleRate) || !io->attach(stream.get())) {
    // startDeviceIO() may have started the device just for this stream, so it is stopped again if
    // nothing else uses it.
    state_.stopDeviceIOIfIdle(deviceID);
    out.putI32(kAudioHardwareUnspecifiedError);
    return;
  }
  if (!isInput && process_) process_->runningOutputStreams++;
  out.putI32(0);
  out.putU32(stream->streamID);
  out.putU32(deviceID);
  out.putF64(f.sampleRate);
  out.putU32(channels);
  out.putU32(f.bufferFrames);
  // The reply gets its own duplicate, which serve() closes after sending; the ring's descriptor
  // stays with the stream.
  replyFd = fcntl(stream->ring.fd(), F_DUPFD_CLOEXEC, 0);
  // Moving the unique_ptr leaves the ClientStream at its address, so the raw pointer given to
  // attach() stays valid.
  streams_[stream->streamID] = std::move(stream);
}

// Called with ServerState::mutex held.
void ClientConnection::closeStream(uint32_t streamID) {
  auto it = streams_.find(streamID);
  if (it == streams_.end()) return;
  ClientStream& s = *it->second;
  // Detached before the erase below frees the stream, as the device IO holds a raw pointer to it.
  if (DeviceIO* io = state_.deviceIO(s.deviceID)) io->detach(&s);
  s.ring.markClosed();
  if (!s.isInput && process_) process_->runningOutputStreams--;
  // Copied because s dangles after the erase. The idle check must come last, once this stream no
  // longer counts as a user of the device.
  AudioObjectID device = s.deviceID;
  streams_.erase(it);
  state_.stopDeviceIOIfIdle(device);
}

}  // namespace audioserver
