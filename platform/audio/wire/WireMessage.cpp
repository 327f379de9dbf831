/*
 * Turns typed fields into the flat bytes of one packet and back. The writer appends to a growing
 * buffer that opens with the type and request id; the reader moves a cursor over bytes it borrows
 * and must be asked for fields in the order they were put. The first failed read clears ok_, and
 * reads after it give zeros or empty text, so a caller can read a whole message and test ok()
 * once.
 */
#include "WireMessage.h"

#include <cstring>

namespace audiowire {

// Text counts as one pointer whatever its length: on a 64-bit build "hello" gives 8, while five
// raw bytes give 5.
uint32_t PropertyValue::clientSize() const {
  switch (kind) {
    case ValueKind::String: return sizeof(void*);
    case ValueKind::Bytes: return static_cast<uint32_t>(data.size());
    case ValueKind::None: break;
  }
  return 0;
}

MessageWriter::MessageWriter(MessageType type, uint32_t requestId) {
  buf_.reserve(64);
  putU32(static_cast<uint32_t>(type));
  putU32(requestId);
}

void MessageWriter::put(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  buf_.insert(buf_.end(), b, b + n);
}
void MessageWriter::putU8(uint8_t v) { put(&v, 1); }
void MessageWriter::putU32(uint32_t v) { put(&v, 4); }
void MessageWriter::putU64(uint64_t v) { put(&v, 8); }
void MessageWriter::putF64(double v) { put(&v, 8); }
void MessageWriter::putString(std::string_view s) {
  putU32(static_cast<uint32_t>(s.size()));
  put(s.data(), s.size());
}
void MessageWriter::putAddress(const Address& a) {
  putU32(a.selector);
  putU32(a.scope);
  putU32(a.element);
}
void MessageWriter::putValue(const PropertyValue& v) {
  putU8(static_cast<uint8_t>(v.kind));
  putString(v.data);
}

// The header goes through the same checked reads, so a packet shorter than 8 bytes leaves ok()
// false. The bytes are not copied and must outlive the reader.
MessageReader::MessageReader(const uint8_t* data, size_t size) : data_(data), size_(size) {
  uint32_t t = getU32();
  requestId_ = getU32();
  type_ = static_cast<MessageType>(t);
}

bool MessageReader::take(void* out, size_t n) {
  // pos_ never passes size_, so this subtraction cannot wrap, as pos_ + n might. With size_ 10 and
  // pos_ 8, a 4-byte read fails because 2 < 4.
  if (!ok_ || size_ - pos_ < n) {
    ok_ = false;
    std::memset(out, 0, n);
    return false;
  }
  std::memcpy(out, data_ + pos_, n);
  pos_ += n;
  return true;
}
uint8_t MessageReader::getU8() {
  uint8_t v;
  take(&v, 1);
  return v;
}
uint32_t MessageReader::getU32() {
  uint32_t v;
  take(&v, 4);
  return v;
}
uint64_t MessageReader::getU64() {
  uint64_t v;
  take(&v, 8);
  return v;
}
double MessageReader::getF64() {
  double v;
  take(&v, 8);
  return v;
}
std::string MessageReader::getString() {
  uint32_t n = getU32();
  if (!ok_ || size_ - pos_ < n) {
    ok_ = false;
    return {};
  }
  std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n;
  return s;
}
Address MessageReader::getAddress() {
  Address a;
  a.selector = getU32();
  a.scope = getU32();
  a.element = getU32();
  return a;
}
PropertyValue MessageReader::getValue() {
  PropertyValue v;
  uint8_t k = getU8();
  // An unknown kind fails the reader, so getString below returns empty text. The number is still
  // stored in v.kind, so test ok() before switching on it.
  if (k > static_cast<uint8_t>(ValueKind::String)) ok_ = false;
  v.kind = static_cast<ValueKind>(k);
  v.data = getString();
  return v;
}

}  // namespace audiowire
