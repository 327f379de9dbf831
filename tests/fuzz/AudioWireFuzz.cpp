// The audio wire decoder on arbitrary bytes. The input is a recipe and a
// packet: byte 0 says how many recipe bytes follow, each picks the kind of
// the next field to read (u8, u32, u64, f64, text, address, value). Whatever
// reads whole must write back to the very bytes it was read from; any read
// past the end must poison the reader instead of touching memory.
#include "wire/WireMessage.h"

#include <cstdlib>
#include <cstring>
#include <variant>

using namespace audiowire;

namespace {

using Field = std::variant<uint8_t, uint32_t, uint64_t, double, std::string, Address, PropertyValue>;

Field readField(MessageReader& r, uint8_t kind) {
  switch (kind % 7) {
    case 0: return r.getU8();
    case 1: return r.getU32();
    case 2: return r.getU64();
    case 3: return r.getF64();
    case 4: return r.getString();
    case 5: return r.getAddress();
    default: return r.getValue();
  }
}

void writeField(MessageWriter& w, const Field& f) {
  switch (f.index()) {
    case 0: w.putU8(std::get<0>(f)); break;
    case 1: w.putU32(std::get<1>(f)); break;
    case 2: w.putU64(std::get<2>(f)); break;
    case 3: w.putF64(std::get<3>(f)); break;
    case 4: w.putString(std::get<4>(f)); break;
    case 5: w.putAddress(std::get<5>(f)); break;
    default: w.putValue(std::get<6>(f)); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t recipeSize = std::min<size_t>(data[0] % 64, size - 1);
  const uint8_t* recipe = data + 1;
  const uint8_t* packet = data + 1 + recipeSize;
  const size_t packetSize = size - 1 - recipeSize;

  MessageReader r(packet, packetSize);
  std::vector<Field> fields;
  for (size_t i = 0; i < recipeSize; ++i) fields.push_back(readField(r, recipe[i]));
  if (!r.ok()) return 0;

  MessageWriter w(r.type(), r.requestId());
  for (const auto& f : fields) writeField(w, f);
  const auto& again = w.bytes();
  // Whole reads consumed exactly the bytes they wrote back.
  if (again.size() > packetSize || std::memcmp(again.data(), packet, again.size()) != 0) std::abort();
  if (r.atEnd() != (again.size() == packetSize)) std::abort();
  return 0;
}
