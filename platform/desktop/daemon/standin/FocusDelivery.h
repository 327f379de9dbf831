#pragma once
// The stand-in's delivery confirmation: the recording focused application
// "fetches" when it reads the pasteboard's items, as it does on Command-V.
#include <time.h>

#include "backend/PasteDelivery.h"
#include "backend/PasteboardStore.h"

namespace desktop {

class FocusDelivery final : public PasteDelivery {
 public:
  explicit FocusDelivery(PasteboardStore& pasteboard) : pasteboard_(pasteboard) {}

  bool watchFetches(std::int64_t changeCount) override {
    watching_ = pasteboard_.changeCount() == changeCount;
    watched_ = changeCount;
    fetched_ = false;
    return watching_;
  }

  FetchState fetchState(std::int64_t& lastFetchEndMs) override {
    if (!watching_) return FetchState::none;
    if (fetched_) {
      lastFetchEndMs = lastFetchEndMs_;
      return FetchState::fetched;
    }
    return pasteboard_.changeCount() == watched_ ? FetchState::none : FetchState::replaced;
  }

  void clientRead(bool focused, std::int64_t changeCount) override {
    if (!watching_ || !focused || changeCount != watched_) return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    fetched_ = true;
    lastFetchEndMs_ = std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }

 private:
  PasteboardStore& pasteboard_;
  bool watching_ = false;
  bool fetched_ = false;
  std::int64_t watched_ = -1;
  std::int64_t lastFetchEndMs_ = 0;
};

}  // namespace desktop
