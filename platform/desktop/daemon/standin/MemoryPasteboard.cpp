#include "MemoryPasteboard.h"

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
    if (present.type == entry.type) {
      present.data = std::move(entry.data);
      return;
    }
  }
  first.push_back(std::move(entry));
}

std::int64_t MemoryPasteboard::clear() {
  items_.clear();
  storedBytes_ = 0;
  return ++changeCount_;
}

std::int64_t MemoryPasteboard::append(std::vector<PasteboardItem> items) {
  storedBytes_ += accountedBytes(items);
  for (PasteboardItem& item : items) items_.push_back(std::move(item));
  return ++changeCount_;
}

std::int64_t MemoryPasteboard::setOnFirst(PasteboardEntry entry) {
  setOnFirstItem(items_, std::move(entry));
  storedBytes_ = accountedBytes(items_);
  return ++changeCount_;
}

}  // namespace desktop
