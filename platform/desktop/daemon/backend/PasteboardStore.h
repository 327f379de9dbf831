#pragma once
// The general pasteboard as the daemon sees it, whoever keeps it: the
// in-memory stand-in (MemoryPasteboard), the X11 CLIPBOARD selection
// (X11Pasteboard) or a Wayland compositor's clipboard selection
// (SelectionPasteboard: GNOME's remote-desktop session, data-control on
// wlroots and KDE Plasma). Request handling talks only to this interface.
//
// Data is shared and immutable once stored: a read hands out references, so
// streaming contents to any number of slow readers copies nothing and a later
// write never changes what an earlier reader is sending.
//
// Called on the daemon's one thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace desktop {

using SharedBytes = std::shared_ptr<const std::string>;

struct PasteboardEntry {
  std::string type;
  SharedBytes data;
};

// One item: its types in the order they were set.
using PasteboardItem = std::vector<PasteboardEntry>;

// Size counted against the pasteboard limit (see kMaxPasteboardBytes).
std::uint64_t accountedBytes(const std::vector<PasteboardItem>& items);

// Sets (or replaces) the entry's type on the first of items, making one when
// there is none: the list side of setOnFirst for stores that keep a list.
void setOnFirstItem(std::vector<PasteboardItem>& items, PasteboardEntry entry);

class PasteboardStore {
 public:
  virtual ~PasteboardStore() = default;

  virtual std::int64_t changeCount() = 0;
  // Reads the items now on the pasteboard and the change count they belong
  // to. done is called on the daemon's thread, now (a store that reads at
  // once) or later (X11: the owner's conversions, which the daemon's other
  // clients do not wait for), within the store's own bound. ok is false
  // when the items cannot be had (an owner that does not answer): the
  // caller must then not take the contents for empty.
  using ReadDone = std::function<void(bool ok, std::vector<PasteboardItem> items, std::int64_t changeCount)>;
  virtual void readLater(ReadDone done) = 0;
  // Bytes now held by this store and counted against the limit; what other
  // programs hold does not count.
  virtual std::uint64_t storedBytes() = 0;

  // Whether writes can be taken now; when not, a write is refused before
  // its data comes.
  virtual bool acceptsWrites() { return true; }
  // Each write answers the new change count, or -1 when it failed.
  virtual std::int64_t clear() = 0;
  // Adds the items after the present ones.
  virtual std::int64_t append(std::vector<PasteboardItem> items) = 0;
  // Sets (or replaces) the type on the first item, making one when there is none.
  virtual std::int64_t setOnFirst(PasteboardEntry entry) = 0;
  // Replaces the whole contents with these items (none: empty) as one
  // change: nobody looking at the pasteboard sees it empty on the way, and
  // on a display server it is one new ownership that offers its types from
  // the start, even when the daemon owned the selection already.
  virtual std::int64_t replace(std::vector<PasteboardItem> items) = 0;
};

}  // namespace desktop
