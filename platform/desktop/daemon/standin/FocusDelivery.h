#pragma once
// The stand-in's delivery confirmation: the recording focused application
// "fetches" when it reads the pasteboard's items, as it does on Command-V.
#include "backend/FetchWatch.h"
#include "backend/PasteDelivery.h"
#include "backend/PasteboardStore.h"

namespace desktop {

class FocusDelivery final : public PasteDelivery {
 public:
  explicit FocusDelivery(PasteboardStore& pasteboard) : pasteboard_(pasteboard) {}

  bool watchFetches(std::int64_t changeCount) override {
    return watch_.start(changeCount, pasteboard_.changeCount() == changeCount);
  }

  FetchState fetchState(std::int64_t& lastFetchEndMs) override {
    return watch_.state(pasteboard_.changeCount(), lastFetchEndMs);
  }

  // The focused application read the pasteboard's items (change count
  // `changeCount`): a fetch, whole as soon as it is answered. Told by the
  // test controls, which hold the focus.
  void focusedRead(std::int64_t changeCount) {
    if (!watch_.covers(changeCount)) return;
    watch_.fetchBegan();
    watch_.fetchEnded(true);
  }

 private:
  PasteboardStore& pasteboard_;
  FetchWatch watch_;
};

}  // namespace desktop
