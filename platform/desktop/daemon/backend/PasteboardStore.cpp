/*
 * Sums what a list of items counts against the limit, and sets one type on the first item of such
 * a list.
 */
#include "PasteboardStore.h"

#include "DesktopProtocol.h"
#include "Wire.h"

namespace desktop {

std::uint64_t accountedBytes(const std::vector<PasteboardItem>& items) {
  std::uint64_t total = 0;
  for (const PasteboardItem& item : items) {
    total += kItemOverheadBytes;
    for (const PasteboardEntry& entry : item) total += accountedTypeBytes(entry.type.size(), entry.data->size());
  }
  return total;
}

void setOnFirstItem(std::vector<PasteboardItem>& items, PasteboardEntry entry) {
  if (items.empty()) items.emplace_back();
  PasteboardItem& first = items.front();
  for (PasteboardEntry& present : first) {
    // A type already present keeps its place in the order and only its data changes.
    if (present.type == entry.type) {
      present.data = std::move(entry.data);
      return;
    }
  }
  first.push_back(std::move(entry));
}

}  // namespace desktop
