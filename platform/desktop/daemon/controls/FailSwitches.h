#pragma once
// The fail switches, as decorators around the backend's pasteboard and key
// sink: with a switch on, the store refuses reads (`pasteboard-read`) or
// clearing and every write (`pasteboard-write`), and the key sink makes no
// event source (`events`). Everything else passes through unchanged.
//
// Only a daemon started with --test-controls wraps its backend in these.
// Called on the daemon's one thread only.
#include "backend/KeyEventSink.h"
#include "backend/PasteboardStore.h"

namespace desktop {

class FailingPasteboard final : public PasteboardStore {
 public:
  explicit FailingPasteboard(PasteboardStore& inner) : inner_(inner) {}
  void failReads(bool on) { failReads_ = on; }
  void failWrites(bool on) { failWrites_ = on; }

  std::int64_t changeCount() override { return inner_.changeCount(); }
  void readLater(ReadDone done) override;
  std::uint64_t storedBytes() override { return inner_.storedBytes(); }
  bool acceptsWrites() override { return !failWrites_ && inner_.acceptsWrites(); }
  std::int64_t clear() override { return failWrites_ ? -1 : inner_.clear(); }
  std::int64_t append(std::vector<PasteboardItem> items) override;
  std::int64_t setOnFirst(PasteboardEntry entry) override;
  std::int64_t replace(std::vector<PasteboardItem> items) override;

 private:
  PasteboardStore& inner_;
  bool failReads_ = false;
  bool failWrites_ = false;
};

class FailingKeySink final : public KeyEventSink {
 public:
  explicit FailingKeySink(KeyEventSink& inner) : inner_(inner) {}
  void failEvents(bool on) { failEvents_ = on; }

  bool available() override { return !failEvents_ && inner_.available(); }
  // An event made before the switch went on is still posted.
  void post(std::uint16_t keyCode, bool down, std::uint64_t flags) override { inner_.post(keyCode, down, flags); }

 private:
  KeyEventSink& inner_;
  bool failEvents_ = false;
};

}  // namespace desktop
