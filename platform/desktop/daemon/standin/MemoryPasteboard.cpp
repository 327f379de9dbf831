/*
 * Keeps the item list, its accounted byte total and the change count in step: a write updates all
 * three, then returns the new count.
 */
#include "MemoryPasteboard.h"

namespace desktop {

std::int64_t MemoryPasteboard::clear() {
  items_.clear();
  storedBytes_ = 0;
  return ++changeCount_;
}

std::int64_t MemoryPasteboard::append(std::vector<PasteboardItem> items) {
  // Counted before the loop below moves the entries out of items.
  storedBytes_ += accountedBytes(items);
  for (PasteboardItem& item : items) items_.push_back(std::move(item));
  return ++changeCount_;
}

std::int64_t MemoryPasteboard::replace(std::vector<PasteboardItem> items) {
  storedBytes_ = accountedBytes(items);
  items_ = std::move(items);
  return ++changeCount_;
}

std::int64_t MemoryPasteboard::setOnFirst(PasteboardEntry entry) {
  setOnFirstItem(items_, std::move(entry));
  storedBytes_ = accountedBytes(items_);
  return ++changeCount_;
}

}  // namespace desktop
