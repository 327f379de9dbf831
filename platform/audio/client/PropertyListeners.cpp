// Property listener blocks. The server keeps one subscription per
// registration on the request connection and pushes changes over the event
// connection; the event thread hands each matching block to its queue.
#include <CoreAudio/AudioHardware.h>

#include "../wire/WireMessage.h"
#include "ServerLink.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

using audiowire::MessageReader;
using audiowire::MessageType;
using audiowire::MessageWriter;

namespace {

struct Listener {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  dispatch_queue_t queue;
  // Shared, so a call already queued keeps the block alive after its listener has been removed.
  std::shared_ptr<AudioObjectPropertyListenerBlock> block;
};

// Guards gListeners, which the event thread reads while callers add and remove entries. It is not
// held across server requests, which can block for seconds.
std::mutex gListenersMutex;
std::vector<Listener> gListeners;

// s is what a listener registered, c what changed; a wildcard counts only in s. A listener for
// element 0 with a wildcard scope hears its selector change in input and output scope alike.
bool matches(const AudioObjectPropertyAddress& s, const AudioObjectPropertyAddress& c) {
  return (s.mSelector == c.mSelector || s.mSelector == kAudioObjectPropertySelectorWildcard) &&
         (s.mScope == c.mScope || s.mScope == kAudioObjectPropertyScopeWildcard) &&
         (s.mElement == c.mElement || s.mElement == kAudioObjectPropertyElementWildcard);
}

// Runs on the event thread.
void onEvent(const uint8_t* packet, size_t size) {
  MessageReader r(packet, size);
  if (!r.ok() || r.type() != MessageType::PropertiesChanged) return;
  AudioObjectID object = r.getU32();
  uint32_t count = r.getU32();
  std::vector<AudioObjectPropertyAddress> changed;
  // A count larger than the packet holds ends at the first failed read, and the check after the
  // loop then drops the whole packet.
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    audiowire::Address a = r.getAddress();
    changed.push_back({a.selector, a.scope, a.element});
  }
  if (!r.ok()) return;
  std::lock_guard<std::mutex> g(gListenersMutex);
  for (const Listener& l : gListeners) {
    if (l.object != object) continue;
    std::vector<AudioObjectPropertyAddress> mine;
    // Matches are gathered into one call: if three addresses changed and two match, the block runs
    // once with a count of 2.
    for (const auto& c : changed)
      if (matches(l.address, c)) mine.push_back(c);
    if (mine.empty()) continue;
    auto block = l.block;
    // Queued rather than called here, so a block may add or remove listeners without deadlocking
    // on the mutex. The closure holds its own copy of the addresses, which keeps the pointer valid
    // during the call.
    dispatch_async(l.queue, [block, mine] { (*block)(static_cast<UInt32>(mine.size()), mine.data()); });
  }
}

// Returns the server's own status, unless no reply came (not running) or the reply was too short
// to hold one (unspecified).
OSStatus subscription(MessageType type, AudioObjectID object, const AudioObjectPropertyAddress& a) {
  MessageWriter w(type, audioclient::nextRequestID());
  w.putU32(object);
  w.putAddress({a.mSelector, a.mScope, a.mElement});
  audioclient::Reply reply;
  if (!audioclient::serverRequest(w, reply)) return kAudioHardwareNotRunningError;
  if (reply.fd >= 0) close(reply.fd);
  MessageReader r(reply.bytes.data(), reply.bytes.size());
  OSStatus s = r.getI32();
  return r.ok() ? s : kAudioHardwareUnspecifiedError;
}

using PlainListener = void (*)(UInt32, const AudioObjectPropertyAddress*);

// Only plain function pointers can be compared. With another kind of callable on either side the
// answer is true, and object, queue and address alone decide the match.
bool sameTarget(const AudioObjectPropertyListenerBlock& a, const AudioObjectPropertyListenerBlock& b) {
  const PlainListener* pa = a.target<PlainListener>();
  const PlainListener* pb = b.target<PlainListener>();
  if (pa && pb) return *pa == *pb;
  return true;
}

}  // namespace

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                             dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) {
  if (!address || !queue || !listener) return kAudioHardwareIllegalOperationError;
  if (!audioclient::ensureEventChannel(onEvent)) return kAudioHardwareNotRunningError;
  // Asked before the list is touched, so a refusal leaves no local entry.
  OSStatus s = subscription(MessageType::AddListener, object, *address);
  if (s != 0) return s;
  std::lock_guard<std::mutex> g(gListenersMutex);
  gListeners.push_back({object, *address, queue, std::make_shared<AudioObjectPropertyListenerBlock>(std::move(listener))});
  return 0;
}

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) {
  if (!address) return kAudioHardwareIllegalOperationError;
  {
    std::lock_guard<std::mutex> g(gListenersMutex);
    auto it = gListeners.end();
    // The loop runs on after a match, so among equal registrations the latest is removed, one per
    // call.
    for (auto i = gListeners.begin(); i != gListeners.end(); ++i)
      if (i->object == object && i->queue == queue && i->address.mSelector == address->mSelector &&
          i->address.mScope == address->mScope && i->address.mElement == address->mElement &&
          sameTarget(*i->block, listener))
        it = i;
    if (it == gListeners.end()) return kAudioHardwareIllegalOperationError;
    gListeners.erase(it);
  }
  // The local entry is already gone, so delivery to it stops even when this request fails.
  return subscription(MessageType::RemoveListener, object, *address);
}
