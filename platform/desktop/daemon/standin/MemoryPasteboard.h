#pragma once
// The pasteboard stand-in: items held in the daemon's memory, with a change
// count that starts at 0 and rises on every write.
#include "backend/PasteboardStore.h"

namespace desktop {

class MemoryPasteboard final : public PasteboardStore {
 public:
  std::int64_t changeCount() override { return changeCount_; }
  void readLater(ReadDone done) override { done(true, items_, changeCount_); }
  std::uint64_t storedBytes() override { return storedBytes_; }
  std::int64_t clear() override;
  std::int64_t append(std::vector<PasteboardItem> items) override;
  std::int64_t setOnFirst(PasteboardEntry entry) override;
  std::int64_t replace(std::vector<PasteboardItem> items) override;

 private:
  std::vector<PasteboardItem> items_;
  std::uint64_t storedBytes_ = 0;
  std::int64_t changeCount_ = 0;
};

}  // namespace desktop
