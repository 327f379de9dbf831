#pragma once
// The watch over a paste's fetches that every backend keeps for its
// PasteDelivery: the contents watched (their change count), the counted
// fetches under way and when the last one ended. The backend decides what
// counts as a fetch (who asks, for which type) and tells the watch when one
// begins and ends; the watch answers fetchState.
//
// Called on the daemon's one thread only.
#include <cstdint>

#include "PasteDelivery.h"

namespace desktop {

class FetchWatch {
 public:
  // Starts watching the contents of change count `watched`; `held` says
  // whether the store still holds them (answered back: there is nothing to
  // watch otherwise). Ends any earlier watch: its fetches still under way
  // no longer count, so the backend forgets which of its transfers did.
  bool start(std::int64_t watched, bool held);
  // Whether contents of change count `current` are the watched ones.
  bool covers(std::int64_t current) const { return watching_ && current == watched_; }
  void fetchBegan() { ++underWay_; }
  // whole: all of the contents went out (not a stalled or broken transfer).
  void fetchEnded(bool whole);
  // PasteDelivery::fetchState, with `current` the store's change count now.
  FetchState state(std::int64_t current, std::int64_t& lastFetchEndMs) const;

 private:
  bool watching_ = false;
  std::int64_t watched_ = -1;
  int underWay_ = 0;
  bool fetched_ = false;
  std::int64_t lastFetchEndMs_ = 0;
};

}  // namespace desktop
