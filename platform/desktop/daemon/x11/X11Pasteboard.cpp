#include "X11Pasteboard.h"

#include "HistoryManagers.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <time.h>

#include <algorithm>
#include <climits>

namespace desktop {
namespace {

constexpr char kPlainText[] = "public.utf8-plain-text";
// How long the owner (or a requestor of ours) may stay silent.
constexpr int kConvertTimeoutMs = 2000;
// How long a whole read (TARGETS and every target) may take: an owner that
// drips its data slowly is given up on too. Below the client's wait for an
// answer, which a longer read would pass anyway.
constexpr long long kReadTimeoutMs = 2500;
constexpr long long kIncrTimeoutMs = 5000;
// How long after the paste key a window the paste opened holds back Return:
// longer than type-text's wait for the fetch and its pause before Return.
constexpr long long kPasteWindowMs = 5000;

// Monotonic, so that setting the wall clock neither cuts a wait short nor stretches it. The values
// are good for comparing with each other, not as dates.
long long nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

X11Pasteboard::X11Pasteboard(X11Session& session) : x_(session) {
  clipboard_ = x_.atom("CLIPBOARD");
  targets_ = x_.atom("TARGETS");
  timestamp_ = x_.atom("TIMESTAMP");
  multiple_ = x_.atom("MULTIPLE");
  incr_ = x_.atom("INCR");
  utf8_ = x_.atom("UTF8_STRING");
  textPlainUtf8_ = x_.atom("text/plain;charset=utf-8");
  string_ = XA_STRING;
  text_ = x_.atom("TEXT");
  saveTargets_ = x_.atom("SAVE_TARGETS");
  delete_ = x_.atom("DELETE");
  insertProperty_ = x_.atom("INSERT_PROPERTY");
  insertSelection_ = x_.atom("INSERT_SELECTION");
  property_ = x_.atom("ORVANE_CLIPBOARD");
  // Data above one request's worth goes by INCR, in chunks of that size.
  long maxRequest = XExtendedMaxRequestSize(x_.display());
  // Zero means the server lacks big requests, so the core protocol's limit applies. Both limits
  // count units of four bytes.
  if (maxRequest == 0) maxRequest = XMaxRequestSize(x_.display());
  // The 1024 bytes taken off leave room for the request's own header. A limit of 65535 units gives
  // 262140 - 1024 = 261116 bytes; a larger one is capped at 262144.
  maxChunk_ = std::min<std::size_t>(std::size_t(maxRequest) * 4 - 1024, 256 * 1024);
  // Without XFixes no notice of other owners arrives, and the change count then rises by our own
  // writes alone.
  if (x_.xfixesEventBase() >= 0) {
    XFixesSelectSelectionInput(x_.display(), x_.window(), clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  }
}

void X11Pasteboard::handleEvent(XEvent& event) {
  if (event.type == SelectionRequest) {
    serve(event.xselectionrequest);
  } else if (event.type == SelectionClear) {
    if (event.xselectionclear.window != x_.window()) return;
    if (event.xselectionclear.selection == XA_PRIMARY) primaryOwned_ = false;
    if (event.xselectionclear.selection == clipboard_) {
      owned_ = false;
      // Transfers already running go on after this: each holds its own reference to the bytes it
      // sends.
      items_.clear();
      served_.clear();
      dropPrimary();
    }
  } else if (event.type == SelectionNotify) {
    if (reading_) continueReading(event);
  } else if (event.type == PropertyNotify) {
    // The two property states belong to opposite directions. A deletion means a requestor has
    // taken a chunk from us; a new value may be the next chunk of what we are reading.
    if (event.xproperty.state == PropertyDelete) continueTransfer(event.xproperty);
    if (event.xproperty.state == PropertyNewValue && reading_) continueReading(event);
  } else if (x_.xfixesEventBase() >= 0 && event.type == x_.xfixesEventBase() + XFixesSelectionNotify) {
    const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    // Our own taking of the selection was counted by the write that did it.
    bool ours = notify.subtype == XFixesSetSelectionOwnerNotify && notify.owner == x_.window();
    // The owner's window being destroyed or its client closing raises the count too, as the
    // pasteboard's contents are gone then.
    if (notify.selection == clipboard_ && !ours) ++changeCount_;
  }
}

int X11Pasteboard::timeoutMs() {
  int reading = readTimeoutMs();
  long long now = nowMs();
  std::erase_if(transfers_, [this, now](const Transfer& t) {
    bool stalled = now - t.lastMs >= kIncrTimeoutMs;
    if (stalled && t.watched) watch_.fetchEnded(false);
    return stalled;
  });
  long long soonest = -1;
  for (const Transfer& t : transfers_) {
    long long left = t.lastMs + kIncrTimeoutMs - now;
    if (soonest < 0 || left < soonest) soonest = left;
  }
  if (reading >= 0 && (soonest < 0 || reading < soonest)) soonest = reading;
  return static_cast<int>(soonest);
}

void X11Pasteboard::serve(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = request.display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  Atom property = request.property != None ? request.property : request.target;
  Display* d = x_.display();

  bool primary = request.selection == XA_PRIMARY;
  Time since = primary ? primarySince_ : ownedSince_;
  bool current = (primary ? primaryOwned_ : owned_ && request.selection == clipboard_) &&
                 request.owner == x_.window() && (request.time == CurrentTime || request.time >= since);
  if (current && request.target == targets_) {
    std::vector<long> atoms = {long(targets_), long(timestamp_)};
    for (const Served& s : served_) atoms.push_back(long(s.target));
    XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(atoms.data()), int(atoms.size()));
    reply.property = property;
  } else if (current && request.target == timestamp_) {
    long time = long(since);
    XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&time), 1);
    reply.property = property;
  } else if (current) {
    auto it = std::find_if(served_.begin(), served_.end(), [&](const Served& s) { return s.target == request.target; });
    if (it != served_.end()) {
      const std::string& data = *it->data;
      bool application = fromWatchedApplication(request.requestor);
      bool watched = watch_.covers(changeCount_) && !it->marker && application;
      // Contents to be left out of history are not handed to a history
      // manager that would keep them regardless (see HistoryManagers.h);
      // the conversion is refused (no property).
      bool refused = hiddenFromHistory_ && !it->marker && !application && fromUnmarkedHistoryManager(request.requestor);
      if (refused) {
        // Nothing is written: the requestor reads a failed conversion.
      } else if (data.size() > maxChunk_) {
        // INCR: announce the size, then a chunk each time the requestor
        // deletes the property, ending with an empty one.
        XSelectInput(d, request.requestor, PropertyChangeMask);
        long size = long(data.size());
        XChangeProperty(d, request.requestor, property, incr_, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        transfers_.push_back(Transfer{request.requestor, property, it->type, it->data, 0, nowMs(), watched});
        if (watched) watch_.fetchBegan();
      } else {
        XChangeProperty(d, request.requestor, property, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
        if (watched) {
          watch_.fetchBegan();
          watch_.fetchEnded(true);
        }
      }
      if (!refused) reply.property = property;
    }
  }
  XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(d);
}

void X11Pasteboard::continueTransfer(const XPropertyEvent& event) {
  auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
    return t.requestor == event.window && t.property == event.atom;
  });
  if (it == transfers_.end()) return;
  std::size_t chunk = std::min(maxChunk_, it->data->size() - it->offset);
  XChangeProperty(x_.display(), it->requestor, it->property, it->type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), int(chunk));
  XFlush(x_.display());
  it->offset += chunk;
  it->lastMs = nowMs();
  if (chunk == 0) {
    if (it->watched) watch_.fetchEnded(true);
    transfers_.erase(it);
  }
}

bool X11Pasteboard::offerPrimary() {
  // Handles events already on their way, so that a CLIPBOARD lost a moment ago is not offered as
  // PRIMARY.
  x_.sync();
  if (!owned_ || served_.empty()) return false;
  if (primaryOwned_) return true;
  Time time = x_.serverTime();
  XSetSelectionOwner(x_.display(), XA_PRIMARY, x_.window(), time);
  // XSetSelectionOwner reports no failure, and the server ignores a stamp older than the last
  // change of owner. Asking for the owner is how a refusal shows.
  if (XGetSelectionOwner(x_.display(), XA_PRIMARY) != x_.window()) return false;
  primaryOwned_ = true;
  primarySince_ = time;
  return true;
}

void X11Pasteboard::dropPrimary() {
  if (!primaryOwned_) return;
  primaryOwned_ = false;
  // At our own time stamp: a program that took PRIMARY since keeps it.
  XSetSelectionOwner(x_.display(), XA_PRIMARY, None, primarySince_);
  XFlush(x_.display());
}

bool X11Pasteboard::fromWatchedApplication(Window requestor) {
  if (watchedClient_ == 0) return false;
  if (x_.clientOf(requestor) == watchedClient_) return true;
  // One application may talk to the server over several connections:
  // LibreOffice (its own X11 toolkit) asks for the clipboard from a
  // connection of its own, not its windows'. Its process is the same; a
  // clipboard manager's is not.
  return watchedProcess_ > 0 && x_.processOf(requestor) == watchedProcess_;
}

bool X11Pasteboard::fromUnmarkedHistoryManager(Window requestor) {
  XID client = x_.clientOf(requestor);
  auto known = historyManagers_.find(client);
  if (known != historyManagers_.end()) return known->second;
  bool manager = isUnmarkedHistoryManager(x_.processOf(requestor));
  historyManagers_.emplace(client, manager);
  return manager;
}

bool X11Pasteboard::pasteOpenedAWindow() {
  // Soon after the paste key only (the dialog may have taken the clipboard
  // by then, so the contents are not what tells).
  if (watchedFocus_ == None || nowMs() - watchStartMs_ > kPasteWindowMs) return false;
  Window focus = x_.focusedWindow();
  return focus != None && focus != watchedFocus_ && fromWatchedApplication(focus);
}

bool X11Pasteboard::watchFetches(std::int64_t changeCount) {
  x_.sync();
  // Transfers of an earlier watch still end, but no longer count.
  for (Transfer& t : transfers_) t.watched = false;
  bool watching = watch_.start(changeCount, owned_ && changeCount == changeCount_);
  Window focus = watching ? x_.focusedWindow() : None;
  watchedFocus_ = focus;
  watchStartMs_ = nowMs();
  watchedClient_ = focus != None ? x_.clientOf(focus) : 0;
  watchedProcess_ = focus != None ? x_.processOf(focus) : 0;
  return watching;
}

FetchState X11Pasteboard::fetchState(std::int64_t& lastFetchEndMs) {
  return watch_.state(changeCount_, lastFetchEndMs);
}

bool X11Pasteboard::fetchProperty(Atom property, std::string& data, Atom& type, bool& incr) {
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* bytes = nullptr;
  incr = false;
  data.clear();
  // Reads the whole property and deletes it in the same request. For INCR that deletion is the
  // signal on which the owner writes its next chunk.
  if (XGetWindowProperty(x_.display(), x_.window(), property, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                         &format, &count, &after, &bytes) != Success) {
    return false;
  }
  // An existing property with no data counts as present, which is how the empty chunk ending an
  // INCR transfer is told from a missing property.
  bool present = type != None;
  if (type == incr_) {
    incr = true;
  } else if (bytes && count > 0) {
    // Xlib hands 16- and 32-bit items over as shorts and longs; the data is
    // their packed little-endian values.
    if (format == 8) {
      data.assign(reinterpret_cast<const char*>(bytes), count);
    } else {
      // Format 32 gives a width of 4, so the item 0x134 becomes the bytes 34 01 00 00, whatever
      // the size of a long.
      int width = format / 8;
      data.reserve(count * std::size_t(width));
      for (unsigned long i = 0; i < count; ++i) {
        unsigned long v = format == 16 ? (unsigned long)reinterpret_cast<unsigned short*>(bytes)[i]
                                       : (unsigned long)reinterpret_cast<unsigned long*>(bytes)[i];
        for (int b = 0; b < width; ++b) data.push_back(char((v >> (8 * b)) & 0xff));
      }
    }
  }
  if (bytes) XFree(bytes);
  return present;
}

void X11Pasteboard::readLater(ReadDone done) {
  x_.sync();
  // With our own contents, or no owner at all, the callback runs before this returns; otherwise it
  // runs later, from the event or timeout handling.
  if (owned_ || XGetSelectionOwner(x_.display(), clipboard_) == None) {
    done(true, owned_ ? items_ : std::vector<PasteboardItem>{}, changeCount_);
    return;
  }
  // Readers that come while a read runs share its result.
  bool running = reading_.has_value();
  if (!running) reading_.emplace();
  reading_->waiting.push_back(std::move(done));
  if (running) return;
  reading_->changeCount = changeCount_;
  reading_->deadlineMs = nowMs() + kReadTimeoutMs;
  startConversion(targets_);
}

void X11Pasteboard::startConversion(Atom target) {
  Reading& r = *reading_;
  r.target = target;
  r.incr = false;
  r.data.clear();
  r.lastMs = nowMs();
  // Removes what an earlier conversion may have left, so that old data is not taken for this
  // answer.
  XDeleteProperty(x_.display(), x_.window(), property_);
  XConvertSelection(x_.display(), clipboard_, target, property_, x_.window(), CurrentTime);
  XFlush(x_.display());
}

void X11Pasteboard::continueReading(const XEvent& event) {
  Reading& r = *reading_;
  Atom type = None;
  bool incr = false;
  if (event.type == SelectionNotify) {
    const XSelectionEvent& notify = event.xselection;
    // Passes over late answers to an earlier target, and any further notice once the INCR chunks
    // have begun.
    if (r.incr || notify.requestor != x_.window() || notify.selection != clipboard_ || notify.target != r.target) {
      return;
    }
    // conversionEnded() may finish the read and destroy what r refers to, so nothing may touch r
    // after it.
    if (notify.property == None || !fetchProperty(property_, r.data, type, incr)) return conversionEnded(false);
    if (!incr) return conversionEnded(true);
    // INCR: the owner writes a chunk each time we delete the last (fetching
    // deleted the announcement); an empty one ends it.
    r.incr = true;
    r.data.clear();
    r.lastMs = nowMs();
    return;
  }
  if (event.type != PropertyNotify || !r.incr) return;
  const XPropertyEvent& property = event.xproperty;
  if (property.window != x_.window() || property.atom != property_ || property.state != PropertyNewValue) return;
  std::string chunk;
  // A notice for a chunk already taken finds no property.
  if (!fetchProperty(property_, chunk, type, incr) || incr) return;
  r.lastMs = nowMs();
  if (chunk.empty()) return conversionEnded(true);
  r.data += chunk;
}

// Moves the read on by one step. The answer to TARGETS fills the pending list; any later answer
// adds an entry to the item or, when refused, is left out without failing the read. An empty list
// ends the read successfully with no items.
void X11Pasteboard::conversionEnded(bool ok) {
  Reading& r = *reading_;
  if (r.target == targets_) {
    std::vector<Atom> targets;
    if (ok) {
      for (std::size_t i = 0; i + 4 <= r.data.size(); i += 4) {
        auto b = reinterpret_cast<const unsigned char*>(r.data.data() + i);
        // Puts together the little-endian bytes packed by fetchProperty(): 1f 00 00 00 gives 31,
        // the predefined atom STRING.
        targets.push_back(Atom(b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24)));
      }
    } else {
      targets = {utf8_, string_};  // an owner that cannot list its targets
    }
    // These give no contents: they describe the selection or ask the owner to act. Leaving out
    // TARGETS also matters to this method, which knows the listing step by that target.
    const Atom skipped[] = {targets_, timestamp_, multiple_, saveTargets_, delete_, insertProperty_, insertSelection_,
                            None};
    for (Atom target : targets) {
      if (std::find(std::begin(skipped), std::end(skipped), target) != std::end(skipped)) continue;
      std::string name = target == utf8_ ? kPlainText : x_.atomName(target);
      if (name.empty() || std::any_of(r.pending.begin(), r.pending.end(), [&](const auto& p) { return p.second == name; })) {
        continue;
      }
      r.pending.emplace_back(target, std::move(name));
    }
  } else if (ok) {
    r.item.push_back(PasteboardEntry{r.pending[r.next].second, std::make_shared<const std::string>(std::move(r.data))});
    ++r.next;
  } else {
    ++r.next;  // the owner refused this one
  }
  if (r.next < r.pending.size()) return startConversion(r.pending[r.next].first);
  finishReading(true);
}

void X11Pasteboard::finishReading(bool ok) {
  // Moved out and reset before the callbacks run, so a callback that calls readLater() starts a
  // fresh read instead of joining this finished one.
  Reading r = std::move(*reading_);
  reading_.reset();
  std::vector<PasteboardItem> items;
  // The count from the start of the read: if another program wrote meanwhile, the caller gets a
  // number below the current one and can tell.
  std::int64_t count = r.changeCount;
  if (owned_) {
    // We wrote meanwhile: what we hold now is the pasteboard.
    ok = true;
    items = items_;
    count = changeCount_;
  } else if (ok && !r.item.empty()) {
    items.push_back(std::move(r.item));
  }
  for (ReadDone& done : r.waiting) done(ok, ok ? items : std::vector<PasteboardItem>{}, count);
}

int X11Pasteboard::readTimeoutMs() {
  if (!reading_) return -1;
  long long now = nowMs();
  // The earlier of two limits. An owner silent from the start is given up after 2000 ms; one last
  // heard at 1000 ms gets until 2500, not 3000.
  long long end = std::min(reading_->deadlineMs, reading_->lastMs + kConvertTimeoutMs);
  if (now >= end) {
    finishReading(false);  // the owner went silent, or the whole read took too long
    return -1;
  }
  return static_cast<int>(end - now);
}

std::int64_t X11Pasteboard::changeCount() {
  x_.sync();
  return changeCount_;
}

std::uint64_t X11Pasteboard::storedBytes() { return owned_ ? accountedBytes(items_) : 0; }

void X11Pasteboard::rebuildServed() {
  served_.clear();
  historyManagers_.clear();
  hiddenFromHistory_ = false;
  for (const PasteboardItem& item : items_) {
    for (const PasteboardEntry& e : item) {
      if (isManagerMarkerType(e.type)) hiddenFromHistory_ = true;
    }
  }
  auto add = [this](Atom target, Atom type, const SharedBytes& data, bool marker = false) {
    for (const Served& s : served_) {
      if (s.target == target) return;  // earlier items win
    }
    served_.push_back(Served{target, type, data, marker});
  };
  for (const PasteboardItem& item : items_) {
    for (const PasteboardEntry& e : item) {
      Atom target = e.type == kPlainText ? utf8_ : x_.atom(e.type.c_str());
      add(target, target == text_ ? utf8_ : target, e.data, isManagerMarkerType(e.type));
    }
  }
  // Plain text is offered under the other common text targets too, unless
  // they were written themselves.
  for (const PasteboardItem& item : items_) {
    for (const PasteboardEntry& e : item) {
      if (e.type != kPlainText) continue;
      add(textPlainUtf8_, textPlainUtf8_, e.data);
      add(string_, string_, e.data);
      add(text_, utf8_, e.data);
    }
  }
}

bool X11Pasteboard::own() {
  Time time = x_.serverTime();
  XSetSelectionOwner(x_.display(), clipboard_, x_.window(), time);
  if (XGetSelectionOwner(x_.display(), clipboard_) != x_.window()) return false;
  owned_ = true;
  ownedSince_ = time;
  return true;
}

std::int64_t X11Pasteboard::clear() {
  x_.sync();
  dropPrimary();
  items_.clear();
  served_.clear();
  // An emptied pasteboard is still owned by us, so other programs find it empty rather than
  // finding the former owner's contents.
  if (!owned_ && !own()) return -1;
  return ++changeCount_;
}

std::int64_t X11Pasteboard::publishItems() {
  dropPrimary();
  // Built before the selection is taken, so that the first request after it finds its targets.
  rebuildServed();
  if (!owned_ && !own()) {
    items_.clear();
    served_.clear();
    return -1;
  }
  return ++changeCount_;
}

std::int64_t X11Pasteboard::append(std::vector<PasteboardItem> items) {
  x_.sync();
  // Judged after the sync above, which has handled a loss of ownership already reported by the
  // server.
  if (!owned_) items_.clear();
  for (PasteboardItem& item : items) items_.push_back(std::move(item));
  return publishItems();
}

std::int64_t X11Pasteboard::replace(std::vector<PasteboardItem> items) {
  x_.sync();
  dropPrimary();
  items_ = std::move(items);
  rebuildServed();
  // Owned anew, with the targets in place: an application that lost the
  // selection to us, or that watches its owner, asks for TARGETS at that
  // moment and may keep the answer (LibreOffice does) until the owner
  // changes again. So neither the text nor the contents put back after it
  // may ride on an ownership that offered something else.
  if (!own()) {
    owned_ = false;
    items_.clear();
    served_.clear();
    return -1;
  }
  return ++changeCount_;
}

std::int64_t X11Pasteboard::setOnFirst(PasteboardEntry entry) {
  x_.sync();
  if (!owned_) items_.clear();
  setOnFirstItem(items_, std::move(entry));
  return publishItems();
}

}  // namespace desktop
