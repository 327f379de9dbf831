/*
 * Refuses reads or writes while their switch is on, and otherwise hands the call to the wrapped
 * store.
 */
#include "FailSwitches.h"

namespace desktop {

void FailingPasteboard::readLater(ReadDone done) {
  if (failReads_) {
    // Calls done before returning, with the wrapped store's real change count.
    done(false, {}, inner_.changeCount());
    return;
  }
  inner_.readLater(std::move(done));
}

std::int64_t FailingPasteboard::append(std::vector<PasteboardItem> items) {
  return failWrites_ ? -1 : inner_.append(std::move(items));
}

std::int64_t FailingPasteboard::setOnFirst(PasteboardEntry entry) {
  return failWrites_ ? -1 : inner_.setOnFirst(std::move(entry));
}

std::int64_t FailingPasteboard::replace(std::vector<PasteboardItem> items) {
  return failWrites_ ? -1 : inner_.replace(std::move(items));
}

}  // namespace desktop
