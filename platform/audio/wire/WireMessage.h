#pragma once
// The message format between the audio server and its clients.
//
// Every message is one SOCK_SEQPACKET packet: a fixed header (type, request id)
// followed by fields written in order by MessageWriter and read back in the
// same order by MessageReader. Integers are little-endian host order (both
// ends run on the same machine). Readers never trust a length: every get*
// checks the remaining bytes and a failed read poisons the reader, so a
// malformed packet is detected once, at the end, with ok().
#include <MacTypes.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace audiowire {

constexpr uint32_t kProtocolVersion = 1;
// Largest packet either side sends or accepts.
constexpr size_t kMaxMessageBytes = 256 * 1024;

enum class MessageType : uint32_t {
  // Client to server; each is answered by a Reply with the same request id.
  Hello = 1,           // u32 version -> status, u32 connectionId
  // u32 connectionId -> status: this socket carries only events for that
  // connection. The reply comes before any event, so a listener added on the
  // request connection after it hears every later change.
  EventHello = 2,
  HasProperty = 10,    // object, address -> status, u8 has
  IsSettable = 11,     // object, address -> status, u8 settable
  GetPropertySize = 12,  // object, address, qualifier -> status, u32 size
  GetProperty = 13,    // object, address, qualifier, u32 room -> status, value
  SetProperty = 14,    // object, address, qualifier, value -> status
  AddListener = 15,    // object, address -> status
  RemoveListener = 16, // object, address -> status
  StreamOpen = 20,     // device, u32 direction -> status, stream info; ring memfd attached
  StreamClose = 21,    // u32 streamId -> status
  // Control requests (audio-ctl).
  ControlListObjects = 40,    // -> status, text
  ControlListProcesses = 41,  // -> status, text
  ControlAddDevice = 42,      // text (one device in world-file JSON) -> status, text (message)
  ControlRemoveDevice = 43,   // text uid -> status, text
  ControlRecord = 44,         // text uid, text path ("" stops) -> status, text
  ControlInject = 45,         // text uid, text wav path -> status, text
  ControlExtension = 46,      // text verb, text argument -> status, text (later subsystems)
  // Server to client.
  Reply = 100,
  PropertiesChanged = 101,  // object, u32 count, count addresses
};

// How a property value travels. Strings travel as text; the client turns them
// into string references and the server's objects into text.
enum class ValueKind : uint8_t { None = 0, Bytes = 1, String = 2 };

struct PropertyValue {
  ValueKind kind = ValueKind::None;
  std::string data;  // raw bytes for Bytes, UTF-8 text for String

  static PropertyValue bytes(const void* p, size_t n) {
    return {ValueKind::Bytes, std::string(static_cast<const char*>(p), n)};
  }
  template <typename T>
  static PropertyValue of(const T& v) {
    return bytes(&v, sizeof(T));
  }
  static PropertyValue text(std::string s) { return {ValueKind::String, std::move(s)}; }
  // Size as the client sees it: a string is one 8-byte reference.
  uint32_t clientSize() const;
};

struct Address {
  UInt32 selector = 0;
  UInt32 scope = 0;
  UInt32 element = 0;
};

class MessageWriter {
 public:
  MessageWriter(MessageType type, uint32_t requestId);
  void putU8(uint8_t v);
  void putU32(uint32_t v);
  void putI32(int32_t v) { putU32(static_cast<uint32_t>(v)); }
  void putU64(uint64_t v);
  void putF64(double v);
  void putString(std::string_view s);
  void putAddress(const Address& a);
  void putValue(const PropertyValue& v);
  const std::vector<uint8_t>& bytes() const { return buf_; }

 private:
  void put(const void* p, size_t n);
  std::vector<uint8_t> buf_;
};

class MessageReader {
 public:
  MessageReader(const uint8_t* data, size_t size);
  MessageType type() const { return type_; }
  uint32_t requestId() const { return requestId_; }
  uint8_t getU8();
  uint32_t getU32();
  int32_t getI32() { return static_cast<int32_t>(getU32()); }
  uint64_t getU64();
  double getF64();
  std::string getString();
  Address getAddress();
  PropertyValue getValue();
  // True when every read so far fitted and the header was present.
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ == size_; }

 private:
  bool take(void* out, size_t n);
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
  MessageType type_{};
  uint32_t requestId_ = 0;
};

}  // namespace audiowire
