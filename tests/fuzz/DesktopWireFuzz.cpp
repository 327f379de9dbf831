// The desktop wire decoder on arbitrary bytes, both ways it meets them: as a
// request frame's payload (what the daemon decodes from any client) and as
// an items answer (what a client decodes from whatever answers on the
// socket). A decoded layout must stay within the pasteboard limit with sums
// that add up, and must encode back to the very bytes it came from.
#include <cstdlib>
#include <string_view>

#include "DesktopProtocol.h"
#include "Wire.h"

using namespace desktop;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The sums a decoded layout claims, recomputed.
void checkLayout(const std::vector<ItemLayout>& layout, std::uint64_t dataBytes, std::uint64_t accounted) {
  std::uint64_t data = 0, total = 0;
  for (const ItemLayout& item : layout) {
    total += kItemOverheadBytes;
    for (const auto& [type, size] : item) {
      data += size;
      total += accountedTypeBytes(type.size(), size);
    }
  }
  check(data == dataBytes && total == accounted && accounted <= kMaxPasteboardBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);

  Request request;
  if (decodeRequest(input, request)) {
    checkLayout(request.layout, request.dataBytes, request.accountedBytes);
    if (request.op == kPbWriteItems) {
      WireWriter again(kPbWriteItems);
      again.layout(request.layout);
      check(again.payload() == input);
    }
  }

  WireReader answer(input);
  std::vector<ItemLayout> layout;
  std::uint64_t dataBytes = 0, accounted = 0;
  answer.i64();
  if (answer.layout(layout, kMaxPasteboardBytes, dataBytes, accounted)) {
    checkLayout(layout, dataBytes, accounted);
  }
  return 0;
}
