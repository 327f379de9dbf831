// The property calls: each is one request to the server. String references
// are turned into text on the way out and back into strings on the way in.
#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CFSupport.h>

#include "../wire/PropertyKinds.h"
#include "ServerLink.h"

#include <unistd.h>

#include <cstring>
#include <optional>

using audiowire::MessageReader;
using audiowire::MessageType;
using audiowire::MessageWriter;
using audiowire::PropertyValue;
using audiowire::ValueKind;
using audioclient::Reply;

namespace {

// Carries the property calls to the audio server as messages. Each public call checks its
// pointers, encodes the qualifier (and the value, when setting) with encodeValue, and lets
// propertyRequest send the message and read the status that opens the reply. Only after a zero
// status does the call read its own payload from the same reader, and it checks that the reader is
// still ok before reporting success.
audiowire::Address toWire(const AudioObjectPropertyAddress* a) { return {a->mSelector, a->mScope, a->mElement}; }

// A caller's 8 bytes that hold a string reference become text; anything else
// travels as bytes.
bool encodeValue(bool isString, UInt32 size, const void* data, PropertyValue& out) {
  // Size zero gives an empty value whether or not data is null; a null pointer with a size above
  // zero is an error.
  if (size == 0 || data == nullptr) {
    out = {};
    return size == 0;
  }
  if (isString) {
    // The value is the reference itself, so the size must be that of a pointer, not the length of
    // the text.
    if (size != sizeof(CFStringRef)) return false;
    CFStringRef s;
    std::memcpy(&s, data, sizeof s);
    if (s == nullptr || CFGetTypeID(s) != CFStringGetTypeID()) return false;
    // The text is sent because a pointer has no meaning in the server's process.
    out = PropertyValue::text(cfStringToUtf8(s));
    return true;
  }
  out = PropertyValue::bytes(data, size);
  return true;
}

// Sends a property request whose extra fields `fill` writes, and reads the
// reply's status; on success `reader` stands after the status.
template <typename Fill>
OSStatus propertyRequest(MessageType type, AudioObjectID object, const AudioObjectPropertyAddress* address, Fill fill,
                         Reply& reply, std::optional<MessageReader>& reader) {
  // The object and address come first in every property message, then whatever fill adds. Reply
  // and reader belong to the caller, so the bytes the reader was built from outlive this call.
  MessageWriter w(type, audioclient::nextRequestID());
  w.putU32(object);
  w.putAddress(toWire(address));
  fill(w);
  if (!audioclient::serverRequest(w, reply)) return kAudioHardwareNotRunningError;
  // Property calls have no use for a descriptor; left open, each reply that brought one would leak
  // it.
  if (reply.fd >= 0) close(reply.fd);
  reader.emplace(reply.bytes.data(), reply.bytes.size());
  OSStatus status = reader->getI32();
  // A reply too short to hold a status must not pass for success, so the status counts only if the
  // read worked.
  return reader->ok() ? status : kAudioHardwareUnspecifiedError;
}

}  // namespace

Boolean AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
  if (!address) return false;
  Reply reply;
  std::optional<MessageReader> r;
  OSStatus s = propertyRequest(MessageType::HasProperty, object, address, [](MessageWriter&) {}, reply, r);
  // The result has no room for an error: a lost server and a refused request both read as "no such
  // property".
  if (s != 0) return false;
  uint8_t has = r->getU8();
  return r->ok() && has != 0;
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                       Boolean* outIsSettable) {
  if (!address || !outIsSettable) return kAudioHardwareIllegalOperationError;
  Reply reply;
  std::optional<MessageReader> r;
  OSStatus s = propertyRequest(MessageType::IsSettable, object, address, [](MessageWriter&) {}, reply, r);
  // On a failed request the caller's flag is left untouched.
  if (s != 0) return s;
  *outIsSettable = r->getU8() != 0;
  return r->ok() ? 0 : kAudioHardwareUnspecifiedError;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierSize, const void* qualifier, UInt32* outDataSize) {
  if (!address || !outDataSize) return kAudioHardwareIllegalOperationError;
  PropertyValue q;
  // The selector decides whether the qualifier is read as a string reference, so a wrong size or a
  // non-string object is refused before anything is sent.
  if (!encodeValue(audiowire::selectorQualifierIsString(address->mSelector), qualifierSize, qualifier, q))
    return kAudioHardwareBadPropertySizeError;
  Reply reply;
  std::optional<MessageReader> r;
  OSStatus s = propertyRequest(MessageType::GetPropertySize, object, address, [&](MessageWriter& w) { w.putValue(q); },
                               reply, r);
  if (s != 0) return s;
  // Held in a local until the reader is checked, so a short reply leaves the caller's size
  // unchanged.
  UInt32 size = r->getU32();
  if (!r->ok()) return kAudioHardwareUnspecifiedError;
  *outDataSize = size;
  return 0;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize, void* outData) {
  // A null outData is allowed when the room is zero.
  if (!address || !ioDataSize || (*ioDataSize > 0 && !outData)) return kAudioHardwareIllegalOperationError;
  PropertyValue q;
  if (!encodeValue(audiowire::selectorQualifierIsString(address->mSelector), qualifierSize, qualifier, q))
    return kAudioHardwareBadPropertySizeError;
  // Kept apart because ioDataSize is both input and output: the caller's room on entry, the bytes
  // written on return.
  const UInt32 room = *ioDataSize;
  Reply reply;
  std::optional<MessageReader> r;
  OSStatus s = propertyRequest(MessageType::GetProperty, object, address,
                               [&](MessageWriter& w) {
                                 w.putValue(q);
                                 // The server is told the room, but the reply is still measured
                                 // against it below before anything is copied.
                                 w.putU32(room);
                               },
                               reply, r);
  if (s != 0) return s;
  PropertyValue v = r->getValue();
  if (!r->ok()) return kAudioHardwareUnspecifiedError;
  // The reply's own kind decides here, not the selector. What lands in outData is a reference, so
  // the room needed is one pointer however long the text is.
  if (v.kind == ValueKind::String) {
    if (room < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
    CFStringRef str = cfStringFromUtf8(v.data);  // owned by the caller
    std::memcpy(outData, &str, sizeof str);
    *ioDataSize = sizeof str;
    return 0;
  }
  // A value is never cut to fit: 12 bytes for a room of 8 fail with the buffer and size untouched,
  // while 4 bytes for a room of 16 succeed and set the size to 4.
  if (v.data.size() > room) return kAudioHardwareBadPropertySizeError;
  // With zero room outData may be null, and memcpy must not be given a null pointer even for no
  // bytes.
  if (!v.data.empty()) std::memcpy(outData, v.data.data(), v.data.size());
  *ioDataSize = static_cast<UInt32>(v.data.size());
  return 0;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, const void* data) {
  if (!address || (dataSize > 0 && !data)) return kAudioHardwareIllegalOperationError;
  PropertyValue q, v;
  // Qualifier and value are judged by separate selector tests, as one may be a string while the
  // other is plain bytes.
  if (!encodeValue(audiowire::selectorQualifierIsString(address->mSelector), qualifierSize, qualifier, q) ||
      !encodeValue(audiowire::selectorValueIsString(address->mSelector), dataSize, data, v))
    return kAudioHardwareBadPropertySizeError;
  Reply reply;
  std::optional<MessageReader> r;
  // The status is the whole answer, so the reader is not used further.
  return propertyRequest(MessageType::SetProperty, object, address,
                         [&](MessageWriter& w) {
                           // Qualifier first, then value: both have the same type, so the compiler
                           // would not notice a swap.
                           w.putValue(q);
                           w.putValue(v);
                         },
                         reply, r);
}
