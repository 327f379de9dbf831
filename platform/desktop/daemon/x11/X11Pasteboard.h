#pragma once
// The general pasteboard as the X11 CLIPBOARD selection.
//
// Reading asks the owner for TARGETS and then for each target, taking large
// data by INCR, into one item: UTF8_STRING comes back as
// "public.utf8-plain-text", every other target under its own name. While the
// daemon owns the selection it answers from what it holds.
//
// Writing makes the daemon the owner, with a real server time stamp, serving
// every target it holds until another program takes the selection: plain
// text ("public.utf8-plain-text") as UTF8_STRING, text/plain;charset=utf-8,
// STRING and TEXT (unless the item names those itself), any other type under
// its own name, INCR for data larger than one request. The selection holds
// one item: the types of later items join the first item's, earlier ones
// winning. A write while another program owns the selection starts from an
// empty pasteboard, not from that program's contents.
//
// The change count rises on every write of ours and on every change of the
// CLIPBOARD owner by anybody else (XFixes selection notify), so a program
// can tell that someone wrote meanwhile.
//
// Delivery confirmation: a fetch is a SelectionRequest for a data target of
// ours (not TARGETS, TIMESTAMP or the clipboard managers' hint) from the X
// client that owns the focused window (X11Session::focusedWindow: the client
// window under the pointer when the focus follows it; nobody when there is no
// focus), for CLIPBOARD or for the
// PRIMARY offered to a terminal, answered whole (the last INCR chunk sent). A clipboard manager fetching at the same time is another
// client and does not count.
#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "backend/FetchWatch.h"
#include "backend/PasteDelivery.h"
#include "backend/PasteboardStore.h"
#include "X11Session.h"

namespace desktop {

class X11Pasteboard final : public PasteboardStore, public PasteDelivery {
 public:
  explicit X11Pasteboard(X11Session& session);

  // The session's event handler calls this for every event.
  void handleEvent(XEvent& event);
  // When the next INCR transfer times out, in ms from now (-1: none running).
  int timeoutMs();

  std::int64_t changeCount() override;
  void readLater(ReadDone done) override;
  std::uint64_t storedBytes() override;
  std::int64_t clear() override;
  std::int64_t append(std::vector<PasteboardItem> items) override;
  std::int64_t setOnFirst(PasteboardEntry entry) override;
  std::int64_t replace(std::vector<PasteboardItem> items) override;

  // Offers what the daemon holds as PRIMARY too, for a terminal that pastes
  // only PRIMARY; given up again at the next write of the pasteboard. False
  // when the daemon holds nothing or the server refused.
  bool offerPrimary();

  bool watchFetches(std::int64_t changeCount) override;
  // Whether, soon after the paste key, the keyboard focus has moved from the window that had it at the paste key to another
  // window of the same application: a dialog that the paste opened (a
  // terminal asking before it pastes several lines).
  bool pasteOpenedAWindow();
  FetchState fetchState(std::int64_t& lastFetchEndMs) override;

 private:
  struct Served {
    Atom target;
    Atom type;
    SharedBytes data;
    bool marker;  // a clipboard managers' marker: reading it is no paste
  };
  // One INCR transfer to a requestor: the next chunk goes when it deletes the property.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    SharedBytes data;
    std::size_t offset;
    long long lastMs;
    bool watched;  // a fetch that counts for the paste being watched
  };

  // Makes us the owner of what `items_` holds, a new ownership even when we
  // own the selection already; false when the server refused.
  bool own();
  void rebuildServed();
  // Serves items_ as the CLIPBOARD; on failing to own it, empties them.
  std::int64_t publishItems();
  void serve(const XSelectionRequestEvent& request);
  void continueTransfer(const XPropertyEvent& event);
  // Reading another owner's contents, one conversion at a time, driven by
  // the events that answer them: TARGETS first, then each target listed.
  struct Reading {
    std::vector<ReadDone> waiting;
    std::int64_t changeCount = 0;
    long long deadlineMs = 0;  // the whole read
    long long lastMs = 0;      // the owner's last sign of life
    Atom target = None;        // being converted
    bool incr = false;
    std::string data;
    std::vector<std::pair<Atom, std::string>> pending;  // target, type name
    std::size_t next = 0;
    PasteboardItem item;
  };
  void startConversion(Atom target);
  void continueReading(const XEvent& event);
  void conversionEnded(bool ok);
  void finishReading(bool ok);
  // When the read in progress times out, in ms from now (-1: none); ends it
  // when it has.
  int readTimeoutMs();
  bool fetchProperty(Atom property, std::string& data, Atom& type, bool& incr);
  void dropPrimary();

  X11Session& x_;
  Atom clipboard_, targets_, timestamp_, multiple_, incr_, utf8_, textPlainUtf8_, string_, text_, saveTargets_,
      delete_, insertProperty_, insertSelection_, property_;
  std::size_t maxChunk_;

  bool owned_ = false;
  Time ownedSince_ = CurrentTime;
  std::vector<PasteboardItem> items_;
  std::vector<Served> served_;
  std::vector<Transfer> transfers_;
  std::optional<Reading> reading_;
  std::int64_t changeCount_ = 0;

  bool primaryOwned_ = false;
  Time primarySince_ = CurrentTime;
  FetchWatch watch_;
  // The client that owned the focused window when the watch started.
  XID watchedClient_ = 0;
  pid_t watchedProcess_ = 0;  // 0: unknown
  Window watchedFocus_ = None;
  long long watchStartMs_ = 0;
  // Whether a request from this window comes from the watched application.
  bool fromWatchedApplication(Window requestor);
  // Whether a request from this window comes from a history manager that
  // honours no mark (HistoryManagers.h); known per client while the
  // contents last.
  bool fromUnmarkedHistoryManager(Window requestor);
  bool hiddenFromHistory_ = false;  // the contents carry a manager marker
  std::unordered_map<XID, bool> historyManagers_;
};

}  // namespace desktop
