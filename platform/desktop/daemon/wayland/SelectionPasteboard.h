#pragma once
// The general pasteboard as a Wayland compositor's clipboard selection,
// whatever route reaches it (the GNOME remote-desktop session's selection
// calls, data-control on wlroots and KWin). A backend supplies the four
// compositor operations below; this class keeps what the daemon owns, serves
// it by MIME type, reads another program's selection and counts changes.
//
// Items and MIME types: the selection is one item. Plain text
// ("public.utf8-plain-text") is offered as text/plain;charset=utf-8,
// UTF8_STRING, text/plain, STRING and TEXT (unless the item names those
// itself), every other type under its own name; later items' types join the
// first item's, earlier ones winning. Reading another program's selection
// takes every MIME type it offers, text/plain;charset=utf-8 (else
// UTF8_STRING) coming back as "public.utf8-plain-text".
//
// The change count rises on every write of ours and on every change of the
// selection by another program, so a copy made during type-text's pause wins
// over the restore.
//
// Delivery confirmation: a fetch is a transfer of one of our data types
// (not the clipboard managers' hint) that the compositor asks for after the
// watch starts, written whole. The compositor does not say who asks, so any
// reader counts: a clipboard manager that reads our selection only after
// the paste key is taken for the application.
//
// Serving never waits on the reader: data goes out through non-blocking pipe
// writes that the daemon's loop carries on (pump(), timeoutMs()). Reading
// another program's selection waits, bounded, handling compositor events
// meanwhile.
//
// Single-threaded, on the daemon's loop thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backend/FetchWatch.h"
#include "backend/PasteDelivery.h"
#include "backend/PasteboardStore.h"

namespace desktop {

class SelectionPasteboard : public PasteboardStore, public PasteDelivery {
 public:
  ~SelectionPasteboard() override;

  std::int64_t changeCount() override;
  // Reads at once; an owner's silence and the whole read are bounded.
  void readLater(ReadDone done) override;
  std::uint64_t storedBytes() override;
  std::int64_t clear() override;
  std::int64_t append(std::vector<PasteboardItem> items) override;
  std::int64_t replace(std::vector<PasteboardItem> items) override;
  std::int64_t setOnFirst(PasteboardEntry entry) override;

  bool watchFetches(std::int64_t changeCount) override;
  FetchState fetchState(std::int64_t& lastFetchEndMs) override;

  // The backend calls these as the compositor reports.
  // A reader asks for our selection as `mime` through fd (taken over and
  // closed here); done, when given, is told whether all of it went out.
  void serveTransfer(const std::string& mime, int fd, std::function<void(bool)> done = {});
  // Another program owns the selection now, offering these types (none: the
  // selection is empty).
  void foreignSelection(std::vector<std::string> mimes);

  // Carries on the pending transfers; when to call again at the latest (ms,
  // -1: nothing pending).
  void pump();
  int timeoutMs();

 protected:
  // Brings what the compositor has reported up to date (a round trip).
  virtual void sync() = 0;
  // Makes us the selection's owner offering these types; false when the
  // compositor refused.
  virtual bool publish(const std::vector<std::string>& mimes) = 0;
  // A descriptor the owner writes `mime` into; -1 when it cannot be asked.
  virtual int receive(const std::string& mime) = 0;
  // Whether a clipboard tool reads the transfer that fd is the write end
  // of (such a read is no paste); false where the route cannot tell.
  virtual bool readByClipboardTool(int fd) {
    (void)fd;
    return false;
  }
  // While waiting for another program's data: the compositor's descriptor,
  // and what to run when it is readable.
  virtual int eventFd() = 0;
  virtual void dispatch() = 0;

 private:
  struct Served {
    std::string mime;
    SharedBytes data;
  };
  struct Transfer {
    int fd;
    SharedBytes data;
    std::size_t offset;
    long long lastMs;
    std::function<void(bool)> done;
    bool watched;  // counts for the delivery watch
  };

  std::int64_t publishItems();
  bool read(std::vector<PasteboardItem>& items, std::int64_t& changeCount);
  // One MIME type of another program's selection; false when the owner did
  // not answer in time.
  bool readForeign(const std::string& mime, long long deadlineMs, std::string& data);
  void finish(Transfer& t, bool ok);

  bool owned_ = false;
  std::vector<PasteboardItem> items_;
  std::vector<Served> served_;
  std::vector<std::string> foreign_;
  std::vector<Transfer> transfers_;
  std::int64_t changeCount_ = 0;
  FetchWatch watch_;
};

}  // namespace desktop
